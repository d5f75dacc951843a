#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <string>

#include "common/DDBB.h"
#include "settings/PageHost.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPoint;
class QPushButton;
class QTabWidget;
class QWidget;

// The camera tabs of the application page: one tab per row of the camera
// table, every keystroke stored at once on the table's thread, and the two
// connection tests of each camera. It works through the host it is given.
class TCameraTabs : public QObject {
 public:
  // `images`: 0 "Add" (plus sign), 1 "Camera"; `add_tab` is the plus tab of `tabs`.
  TCameraTabs(TPageHost& host, QTabWidget* tabs, QWidget* add_tab, QList<QIcon> images);

  // The default passwords of a new camera, set at build time.
  static std::string DefaultRestPassword();
  static std::string DefaultFtpPassword();

  void AddCameraTab(QTabWidget* tabs, int id, const std::string& comm_ip,
                    const std::string& rest_port, const std::string& rest_username,
                    const std::string& rest_password, const std::string& ftp_port,
                    const std::string& ftp_username, const std::string& ftp_password,
                    const std::string& ftp_filename);
  QFrame* AddCameraGroup(QWidget* tab, const std::string& caption, int height);
  void AddCameraField(QFrame* panel, const std::string& value, const std::string& field,
                      const std::string& prompt, const std::string& caption, bool password);
  void TI_Camera_AddClick();
  void CameraFieldChange(QLineEdit* edit);
  void CameraPasswordChange(QLineEdit* edit);
  void CameraPasswordShowClick(QAction* action);
  void DeleteCameraClick(QAction* item);
  void b_ftp_test_Click(QPushButton* button);
  void b_rest_test_Click(QPushButton* button);

  QAction* CameraTabDeleteItem(int index) const;
  QLabel* CameraFieldNote(int id, const char* field) const;
  void TabBarContextMenu(const QPoint& pos);
  // Writes what is still waiting now, before the table is read again.
  void FlushFieldWrites();

 private:
  QLineEdit* CameraEdit(int id, const char* field) const;
  void AddCameraTestRow(QFrame* panel, int id, bool rest);
  void SelectTabBeforeAdd();
  void RunCameraTest(QPushButton* button, bool rest);

  // Camera fields are written on the table's thread, the latest text of a
  // field only; a failed write puts the stored text back and says why.
  struct PendingWrite {
    int id = 0;
    std::string field, value, text;  // text: what the edit showed
  };
  struct FieldWrite {
    int in_flight = 0;
    std::optional<PendingWrite> next;  // the latest text typed while one was in flight
    std::string stored;                // text of the stored value
  };
  void StoreCameraField(QLineEdit* edit, const std::string& value);
  void PostFieldWrite(const QString& name, const PendingWrite& write);
  void FieldWriteDone(const QString& name, const std::string& text,
                      const common::TdmDDBB::CameraUpdateResult& result);
  void SetFieldNote(const QString& edit_name, const QString& note);

  TPageHost& host_;
  QTabWidget* tabs_;
  QWidget* add_tab_;
  QList<QIcon> images_;
  int building_camera_ = 0;                     // id of the tab being built
  std::map<QString, FieldWrite> field_writes_;  // by edit name
};
