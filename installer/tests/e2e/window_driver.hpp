// Drives the installer window the way a person does: reads what the widgets
// show, types into the focused input, presses buttons, and saves pictures of
// what is on screen. Widgets the runtime has retired are hidden before they
// go, so every lookup considers visible widgets only.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>

#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/testing/qt_app.hpp"

namespace nimbrel::installer::e2e {

using ui::testing::qt_app;

// The walkthrough's steps wait on real servers and processes: a far higher
// bound than the unit tests', only so that a lost message cannot hang it.
template <typename Done>
bool process_until(Done done) {
  return ui::testing::process_until(done, 240000);
}

inline QLabel* visible_label(QWidget& scope, const QString& text) {
  for (QLabel* label : scope.findChildren<QLabel*>()) {
    if (label->isVisible() && label->text() == text) return label;
  }
  return nullptr;
}

inline bool shows(QWidget& scope, const std::string& text) {
  return visible_label(scope, QString::fromStdString(text)) != nullptr;
}

// The first visible label whose text starts with `prefix`.
inline std::optional<std::string> label_starting_with(QWidget& scope, const std::string& prefix) {
  for (QLabel* label : scope.findChildren<QLabel*>()) {
    const std::string text = label->text().toStdString();
    if (label->isVisible() && text.starts_with(prefix)) return text;
  }
  return std::nullopt;
}

inline QPushButton* visible_button(QWidget& scope, const std::string& text) {
  for (QPushButton* button : scope.findChildren<QPushButton*>()) {
    if (button->isVisible() && button->text().toStdString() == text) return button;
  }
  return nullptr;
}

inline std::vector<std::string> visible_button_texts(QWidget& scope) {
  std::vector<std::string> texts;
  for (QPushButton* button : scope.findChildren<QPushButton*>()) {
    if (button->isVisible()) texts.push_back(button->text().toStdString());
  }
  return texts;
}

inline QLineEdit* focused_input(QWidget& window) {
  return qobject_cast<QLineEdit*>(window.focusWidget());
}

// A site's part of the site screen: the header row holds the host name and
// its action button; the row's parent column also holds the instructions.
inline QWidget* site_header(QWidget& window, const std::string& site) {
  QLabel* name = visible_label(window, QString::fromStdString(site));
  return name == nullptr ? nullptr : name->parentWidget();
}

inline QWidget* site_element(QWidget& window, const std::string& site) {
  QWidget* header = site_header(window, site);
  return header == nullptr ? nullptr : header->parentWidget();
}

inline QPushButton* site_button(QWidget& window, const std::string& site, const std::string& text) {
  QWidget* header = site_header(window, site);
  return header == nullptr ? nullptr : visible_button(*header, text);
}

// The user code shown for a site: of the two copyable texts in its
// instructions, the one that is not the verification address.
inline std::optional<std::string> shown_user_code(QWidget& window, const std::string& site) {
  QWidget* element = site_element(window, site);
  if (element == nullptr) return std::nullopt;
  for (QLineEdit* text : element->findChildren<QLineEdit*>()) {
    if (text->isVisible() && text->isReadOnly() && !text->text().startsWith("https://") &&
        !text->text().isEmpty()) {
      return text->text().toStdString();
    }
  }
  return std::nullopt;
}

inline void click(QPushButton* button) {
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

// Saves the whole window as a PNG in the screenshot folder of the build.
inline void save_screenshot(QWidget& window, const std::string& name) {
  const std::filesystem::path folder(NIMBREL_E2E_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  const QImage picture = window.grab().toImage();
  ASSERT_FALSE(picture.isNull()) << name;
  const std::filesystem::path file = folder / (name + ".png");
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
}

}  // namespace nimbrel::installer::e2e
