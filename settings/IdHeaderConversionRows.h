#pragma once

#include <QObject>
#include <string>

class QAbstractButton;
class QFrame;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;
class TApplicationPageHost;

// The "Id. Header" conversion rules of the application page, a row each in
// their list: a change is stored once the user leaves or confirms the edit,
// and a rule the service cannot use is marked. It works through the host it
// is given.
class TIdHeaderConversionRows : public QObject {
 public:
  // `caption` and `note`: the list's caption and the note beside it.
  TIdHeaderConversionRows(TApplicationPageHost& host, QScrollArea* list, QLabel* caption,
                          QLabel* note, QObject* parent);

  QFrame* AddIdHeaderRow(int n, const std::string& header, int number, int height);
  // The row as the store holds it: `number` as stored text, marked when the
  // service cannot use it; `stored` false for a row not yet written.
  QFrame* AddIdHeaderRowText(int n, const std::string& header, const std::string& number,
                             int height, bool stored);
  void SetIdHeaderButtonsEnabled(int n, bool enabled);
  void IdHeaderEditChange(QLineEdit* edit);
  void IdHeaderAddClick(QAbstractButton* button);
  void IdHeaderDeleteClick(QAbstractButton* button);

 private:
  int LastRule() const;
  void MarkRule(QWidget* row);
  void UpdateRuleButtons();
  void SetNote(QWidget* row, const QString& text);

  TApplicationPageHost& host_;
  QScrollArea* list_;
  QLabel* caption_;
  QLabel* note_;
};
