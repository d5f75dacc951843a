#pragma once

#include <QSize>
#include <optional>

class QWidget;

// The window's place as the configuration key keeps it: left, top and the
// outer size (frame included), and the state (0 normal, 1 minimised, 2 maximised).
struct TStoredGeometry {
  std::optional<int> left, top, width, height;
  int state = 0;
};

// Places `window` as stored, within the available screen. Before the window
// manager has framed the window its frame is not known: the window is placed
// again, once, as soon as it is, so the stored outer size is the size it gets.
void RestoreWindowGeometry(QWidget* window, const TStoredGeometry& stored, QSize default_client);

// What to store at close: for a maximised or minimised window the place it
// returns to, not the screen it fills.
TStoredGeometry CurrentWindowGeometry(const QWidget* window);
