// The Qt side of the window: the bridge that runs the main run loop inside Qt's event loop, and the
// 390×780 host window that mirrors the UI kit's key window.
//
// This header carries Qt: only app/qt's own sources, its tests and its benchmarks include it.
//
// The host window has a top bar (the shown controller's title and the back control, offered as the
// navigation controller offers it), the content, where each visible view of the kit is mirrored as a
// widget at its frame, and a bottom tab bar while the bottom shown layer is a tab bar controller
// (titles in the tab items' appearance font). Tables are painted from their rows; alerts are dialogs
// that fit the window whatever their text (it wraps, and scrolls where it is taller than the window);
// an image picker asks for a JPEG or PNG file through a file dialog. While it lives, the kit measures
// labels' text as the window draws it (uikit::setTextFont, labelTextFont).
//
// REQUIRES: made before the screens it shows lay out their views (they measure with it).
//
// The window follows the model after each main-queue turn, after each input of its own widgets, and
// after every batch of Qt's events, before Qt's event loop waits: a change made in any Qt signal (a
// file dialog's or a message box's answer) is drawn at once. Every box it opens (alerts, the camera's
// file dialog, its refusal boxes) stands centred over the window where it fits, within the window
// where the window is wholly on the screen, and always wholly within the available area of the
// screen the window is mostly on, its window manager's frame included where Qt knows it. Escape and
// an alert's close button take its cancel-style action, else its one action without a handler, else
// the action of an alert of one action; an alert with none of these has no close button.
//
// Input never changes a widget by itself: it goes to uikit::Input, which refuses it while the app
// ignores interaction events, under an alert, for hidden views or disabled controls, and the widgets
// then follow the model. An application-wide event filter also swallows mouse, key and wheel input
// while interaction events are ignored, so that no widget changes locally. While it lives, the texts
// each paint of a window (its own, an alert's) draws share what is kept of their levels
// (WindowPaints).
//
// Thread safety: everything here runs on the process's first thread, which runs Qt's event loop and,
// through MainLoopBridge, the main queue.
#pragma once

#include "platform/threads/RunLoop.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/TextMetrics.h"

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

class QLabel;
class QPushButton;
class QSocketNotifier;

namespace vod::uikit {
class AlertController;
class NavigationController;
class TabBarController;
class View;
} // namespace vod::uikit

namespace vod::qtui {

// Runs the platform's main run loop inside Qt's: a socket notifier on the loop's descriptor runs one
// non-blocking turn whenever the loop has work, then calls the after-turn hooks. While the bridge
// lives, the thread counts as running the main loop (RunLoop::Scope), so Qt's event handlers are on
// the main queue, as a device's UI events are.
// REQUIRES: a QCoreApplication exists; made and destroyed on its thread, one at a time.
class MainLoopBridge {
 public:
  MainLoopBridge();
  ~MainLoopBridge();
  MainLoopBridge(const MainLoopBridge&) = delete;
  MainLoopBridge& operator=(const MainLoopBridge&) = delete;

  // Called after every turn (the host window syncs there).
  void setAfterTurn(std::function<void()> hook) { afterTurn_ = std::move(hook); }
  // Runs one turn now and the hook (what the notifier does).
  void turn();

 private:
  RunLoop::Scope scope_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> afterTurn_;
};

class HostWindow : public QWidget {
 public:
  static constexpr int kWidth = 390;
  static constexpr int kHeight = 780;
  static constexpr int kTopBarHeight = 56;
  static constexpr int kTabBarHeight = 57;

  // Hooks itself after every turn of `bridge` (which must outlive it) and before each wait of the
  // thread's Qt event loop, installs the input filter and the file-dialog camera source.
  explicit HostWindow(MainLoopBridge& bridge);
  ~HostWindow() override;

  // Brings the widgets in line with the model when its revision moved since the last sync (or
  // always, with force). Returns whether it rebuilt anything.
  bool sync(bool force = false);

  // The widget mirroring `view` (by its outlet name, in the window), or nullptr.
  QWidget* widgetFor(const uikit::View& view) const;
  QWidget* widgetNamed(const std::string& name) const;
  // The dialog of the alert shown now (the top one), or nullptr.
  QDialog* alertDialog() const;
  QPushButton* backButton() const { return back_; }
  QLabel* titleLabel() const { return title_; }
  std::vector<QPushButton*> tabButtons() const { return tabButtons_; }

  // The window as a person sees it: the host with the dialogs over it, centred.
  QImage snapshot();
  bool savePng(const QString& path);

 private:
  struct Mirror;
  struct Entry {
    std::weak_ptr<uikit::View> view;
    QPointer<QWidget> widget;
    uint64_t revision = 0;
    uint64_t seen = 0;
  };

  void syncBars(const std::vector<std::shared_ptr<uikit::ViewController>>& layers, size_t firstShown);
  void mirror(const std::shared_ptr<uikit::View>& view, QWidget* parent);
  void syncAlerts(const std::vector<std::shared_ptr<uikit::AlertController>>& alerts);

  MainLoopBridge& bridge_;
  uint64_t lastRevision_ = 0;
  bool synced_ = false;
  uint64_t pass_ = 0;
  std::unordered_map<const uikit::View*, Entry> entries_;
  QWidget* topBar_ = nullptr;
  QPushButton* back_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* tabBar_ = nullptr;
  std::vector<QPushButton*> tabButtons_;
  std::vector<std::string> tabTitles_;
  std::weak_ptr<uikit::NavigationController> navigation_;
  std::weak_ptr<uikit::TabBarController> tabBarController_;
  std::vector<std::pair<std::weak_ptr<uikit::AlertController>, QPointer<QDialog>>> dialogs_;
  std::unique_ptr<QObject> filter_;
  std::unique_ptr<QObject> paints_;
  QMetaObject::Connection beforeWait_;
  std::shared_ptr<uikit::CameraSource> previousCamera_;
  uikit::TextFont previousFont_;
};

// Qt's own texts (its file dialog's, its message boxes' buttons) in Spanish, as the rest of the
// window speaks, from Qt's Spanish translation (qtbase_es.qm in Qt's translations folder, Debian
// package qt6-translations-l10n). The app's own texts are never translated: they are shown as their
// owners give them. Installs it once for the process; false when the file is missing or does not
// load, and Qt's texts then stay English.
// REQUIRES: a QCoreApplication exists; called on its thread.
bool installQtTranslation();

// The camera of the Qt window: a file dialog for a JPEG or PNG picture, window-modal over the
// window and placed as every box of it is (see HostWindow). A file that is not one is refused with
// a message box in front (placed alike, its text wrapped at the window's width), the dialog closed
// meanwhile;
// once the box is dismissed the dialog opens again. Closing the dialog cancels. The dialog's
// file-name completion list goes with it.
class FileDialogCameraSource : public uikit::CameraSource {
 public:
  explicit FileDialogCameraSource(QWidget* parent) : parent_(parent) {}
  ~FileDialogCameraSource() override;
  void requestPicture(Completion completion) override;
  // A driver's file or cancel closes the dialog (or the refusal's box) and answers the request as
  // the dialog would.
  bool deliverFile(const std::filesystem::path& path) override;
  bool cancel() override;
  // The dialog waiting for a file now, or nullptr (none is shown while a refusal is told).
  QDialog* dialog() const { return dialog_; }
  // The box telling why the last file was refused, while it is shown, or nullptr.
  QDialog* refusalBox() const { return refusal_; }

 private:
  void open();
  // Tells why the chosen file is refused; the dialog opens again once the box is dismissed.
  void refuse(uikit::Image::Refusal refusal);
  // Closes the dialog and the refusal's box, if shown.
  void closeAll();
  // Closes everything and answers the waiting request with `file` (nullopt: cancelled).
  void answer(std::optional<std::filesystem::path> file);
  QPointer<QWidget> parent_;
  QPointer<QDialog> dialog_;
  QPointer<QDialog> refusal_;
  Completion pending_;
  uint64_t request_ = 0;
};

} // namespace vod::qtui
