#pragma once

#include <QString>
#include <string>

class QWidget;
class TBackgroundQueue;

// What a part of the application page is given by the form that holds it:
// where its controls are found by name, the threads its calls run on, and how
// it tells the administrator. The part knows nothing else of the form.
class TPageHost {
 public:
  virtual ~TPageHost() = default;

  // The window the part's controls belong to (found by name there).
  virtual QWidget* PageWindow() = 0;
  // Every use of the camera table runs here, in the order asked.
  virtual TBackgroundQueue& CameraStore() = 0;
  virtual TBackgroundQueue& CameraTests() = 0;
  // Counts the page's builds: an outcome of an earlier one is dropped.
  virtual int PageGeneration() const = 0;
  // A modal message box.
  virtual void ShowPageError(const std::string& text) = 0;
  // The line at the top of the page; empty clears it.
  virtual void ShowPageNote(const QString& text) = 0;
};
