// The window on Qt Widgets (Linux: development, the demo and the tests).
// The contract is Window's (runtime/window.hpp); this adds what only Qt has.
#pragma once

#include <memory>

#include "nimbrel/installer/runtime/window.hpp"

class QApplication;
class QWidget;

namespace nimbrel::installer::runtime {

// The application-wide look: the palette's colours and the default text size.
void apply_theme(QApplication& app, const ui::Palette& palette = ui::default_palette());

// Create it after the QApplication, on the GUI thread.
class QtWindow final : public Window {
 public:
  QtWindow(Program program, std::shared_ptr<const ui::Services> services,
           ui::Effect start = ui::Effect::none(), ui::Palette palette = ui::default_palette());
  ~QtWindow() override;
  QtWindow(const QtWindow&) = delete;
  QtWindow& operator=(const QtWindow&) = delete;

  void show() override;
  void dispatch(ui::Message message) override;
  // The application's event loop (QApplication::exec).
  int run() override;
  bool is_open() const override;

  QWidget& widget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::installer::runtime
