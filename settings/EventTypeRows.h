#pragma once

#include <QObject>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QScrollArea;
class TApplicationPageHost;

// The event types of the application page, a row each in their list: a check
// is stored at once. It works through the host it is given.
class TEventTypeRows : public QObject {
 public:
  // `caption` and `note`: the list's caption and the note beside it.
  TEventTypeRows(TApplicationPageHost& host, QScrollArea* list, QLabel* caption, QLabel* note,
                 QObject* parent);

  QFrame* AddEventTypeRow(const std::string& code, const std::string& name, bool checked,
                          int height);
  void EventTypeCheckChange(QCheckBox* check);

 private:
  TApplicationPageHost& host_;
  QScrollArea* list_;
  QLabel* caption_;
  QLabel* note_;
};
