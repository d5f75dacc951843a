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

class TRegistryWrites;
namespace api_client {
class TDM_KivraAPI;
}

// What the application page is given besides: the store of its rules and
// choices, the Biostar2 session and its thread, and the way back to the
// configuration page.
class TApplicationPageHost : public TPageHost {
 public:
  // Every registry write and read of the page, in the order asked.
  virtual TRegistryWrites& PageRegistry() = 0;
  // Every use of the Biostar2 session runs here.
  virtual TBackgroundQueue& BiostarCalls() = 0;
  // The session; none before a login.
  virtual api_client::TDM_KivraAPI* BiostarSession() = 0;
  // Brings the application page to the front.
  virtual void ShowApplicationPage() = 0;
  // Back to the configuration page, its first field focused.
  virtual void ShowConfigurationPage() = 0;
};
