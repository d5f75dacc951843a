#pragma once

// The rows of the application page's lists, and the note beside each list's
// caption, shared by the lists' classes.

class QLabel;
class QScrollArea;
class QString;
class QVBoxLayout;
class QWidget;

namespace settings {

QVBoxLayout* RowsOf(QScrollArea* owner);
void AppendRow(QScrollArea* owner, QWidget* row);

// One note per list, beside its caption: what is not stored, and rules the
// service cannot use. `row`'s note becomes `text` (none: only the list's note
// is shown again).
void SetListNote(QScrollArea* list, QLabel* note, QWidget* row, const QString& text);

}  // namespace settings
