#pragma once

#include <QObject>
#include <string>

class QButtonGroup;
class QLabel;
class QRadioButton;
class QScrollArea;
class TApplicationPageHost;

// The Wiegand formats of the application page, a radio button each in their
// list: the one chosen is stored at once. It works through the host it is given.
class TWiegandFormatList : public QObject {
 public:
  // `caption` and `note`: the list's caption and the note beside it; `group`
  // holds the buttons.
  TWiegandFormatList(TApplicationPageHost& host, QScrollArea* list, QLabel* caption, QLabel* note,
                     QButtonGroup* group, QObject* parent);

  QRadioButton* AddWiegandFormatRadio(const std::string& name, int id, int selected, int height);
  void WiegandFormatChange(QRadioButton* radio);

 private:
  TApplicationPageHost& host_;
  QScrollArea* list_;
  QLabel* caption_;
  QLabel* note_;
  QButtonGroup* group_;
};
