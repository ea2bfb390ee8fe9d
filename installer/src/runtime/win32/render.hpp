// Turning view trees into the system's standard controls: STATIC for texts,
// EDIT for inputs and copyable texts, BUTTON for buttons, the common
// controls' progress bar for progress bars, a painted window for
// QR codes and a window with a vertical scroll bar for scroll areas. Rows,
// columns, containers and spaces have no window. The reconciler
// (reconcile.hpp) decides which controls are kept, made and dropped, the
// layout (layout.hpp), measured with the system's fonts, where each goes;
// this file only does it.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layout.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/theme.hpp"
#include "reconcile.hpp"

namespace nimbrel::installer::runtime {

// What the Win32 renderer keeps of a node: its control, if it has one, and
// what its fonts, margins and colours need of the element last shown.
struct Win32Widget {
  HWND hwnd = nullptr;  // boxes and spaces have none
  HWND host = nullptr;  // the window the controls of its children go into
  ui::Padding padding;  // inputs and copyable texts
  float text_size = ui::kDefaultTextSize;
  ui::Rgb foreground;
  ui::Rgb background;
  ui::Rgb selection;  // copyable texts: the selected text's background
  std::wstring name;  // the accessible name
  ui::QrCodeData qr_code;
  float qr_cell = 0;
  int scroll_y = 0;  // scroll areas: how far the content is scrolled
  Placed content;    // scroll areas: where the content lies, before scrolling
  int content_height = 0;
};

using Win32Node = TreeNode<Win32Widget>;

// Window classes of the renderer's own windows; registered once per process.
inline constexpr wchar_t kScrollAreaClass[] = L"NimbrelScrollArea";
inline constexpr wchar_t kQrCodeClass[] = L"NimbrelQrCode";

class Win32Renderer final : public WidgetOps<Win32Widget> {
 public:
  // `window` is the top-level window whose client area the root fills.
  Win32Renderer(HWND window, ui::Palette palette, std::function<void(ui::Action)> send);
  ~Win32Renderer();
  Win32Renderer(const Win32Renderer&) = delete;
  Win32Renderer& operator=(const Win32Renderer&) = delete;

  // Makes the controls show `element`, then lays them out in the window.
  void render(std::unique_ptr<Win32Node>& root, ui::Element element);
  // Places every control for the window's client size and DPI, as the last
  // view has them.
  void layout(Win32Node& root);
  // Fonts and sizes for another DPI (96 is a scale factor of 1.0).
  void set_dpi(UINT dpi, Win32Node* root);
  UINT dpi() const { return dpi_; }

  // Moves the keyboard focus to the next (or previous) editable input.
  void move_focus(const Win32Node& root, bool forward);

  // The status lines that appeared or changed since the last call.
  std::vector<HWND> take_announcements();

  // Destroys the controls dropped earlier. Not at once: the control may be
  // the one whose notification is being handled.
  void destroy_dropped();

  // The messages the renderer's windows get from their controls: commands,
  // colours, scrolling, painting, each handed to the kind whose control
  // sent it. Nothing when it is not one of them.
  std::optional<LRESULT> handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // The node whose control is `hwnd`, if the renderer shows it.
  static Win32Node* node_of(HWND hwnd);

  static void register_classes(HINSTANCE instance);

 private:
  void create(Win32Node& node, const ui::Element& element, Win32Node* parent) override;
  void update(Win32Node& node, const ui::Element& element) override;
  void drop(std::unique_ptr<Win32Node> node, Win32Node* parent) override;
  void announce(Win32Node& node) override;

  HFONT font(float size);
  HBRUSH brush(ui::Rgb rgb);
  int scaled(float length) const;
  // What the control's code tells screen readers and the program.
  void name_control(HWND hwnd, const std::wstring& name);
  void mark_live(HWND hwnd);
  void send(const std::optional<ui::Action>& action);
  HWND make_control(Win32Node& node, DWORD ex_style, const wchar_t* window_class, DWORD style);
  // A control at `rect`, `scrolled` higher.
  static void move_control(HWND hwnd, const Rect& rect, int scrolled);
  // Puts the node's control, and its children's, where the layout placed
  // them, `scrolled` higher for what lies in a scrolled area.
  void apply(Win32Node& node, const Placed& placed, int scrolled);
  void scroll_to(Win32Node& area, int y);
  void on_edit_changed(Win32Node& node);
  // What the node's control reports, handed to its kind.
  std::optional<LRESULT> report(Win32Node& node, UINT message, WPARAM wparam, LPARAM lparam);

  // Each kind of element in a file of its own (win32/<kind>.cpp): its
  // control made and shown, placed where the layout put it, what it draws
  // around its content, and what its control reports (a command's
  // notification, a message of its own window): nothing when it is not
  // the kind's. A kind without all of them does not compile.
  template <typename Kind>
  struct KindOf {};
#define NIMBREL_CONTROL_KIND(Kind)                                                              \
  void create(Win32Node& node, const ui::Kind& element);                                        \
  void update(Win32Node& node, const ui::Kind& element);                                        \
  void place(Win32Node& node, KindOf<ui::Kind>, const Placed& placed, int scrolled);            \
  std::optional<LRESULT> report(Win32Node& node, KindOf<ui::Kind>, UINT message, WPARAM wparam, \
                                LPARAM lparam);
  NIMBREL_CONTROL_KIND(Column)
  NIMBREL_CONTROL_KIND(Row)
  NIMBREL_CONTROL_KIND(Container)
  NIMBREL_CONTROL_KIND(Space)
  NIMBREL_CONTROL_KIND(Text)
  NIMBREL_CONTROL_KIND(TextInput)
  NIMBREL_CONTROL_KIND(SelectableText)
  NIMBREL_CONTROL_KIND(Button)
  NIMBREL_CONTROL_KIND(QrCode)
  NIMBREL_CONTROL_KIND(ProgressBar)
  NIMBREL_CONTROL_KIND(Scrollable)
#undef NIMBREL_CONTROL_KIND
  // The frames of the controls that draw one.
  Extent frame(KindOf<ui::Button>) const;
  Extent frame(KindOf<ui::TextInput>) const;
  Extent frame(KindOf<ui::SelectableText>) const;
  Extent frame(KindOf<ui::ProgressBar>) const;

  HWND window_;
  ui::Palette palette_;
  std::shared_ptr<std::function<void(ui::Action)>> send_;
  UINT dpi_ = 96;
  std::map<int, HFONT> fonts_;  // by pixel height
  HBRUSH background_brush_ = nullptr;
  std::map<COLORREF, HBRUSH> brushes_;  // the controls' own backgrounds
  std::wstring face_;
  std::vector<HWND> announcements_;
  std::vector<HWND> dropped_;
  ui::Element view_ = ui::Column{};  // the last view, laid out again on a new size or DPI
  struct Win32Measure;
  std::unique_ptr<Win32Measure> measure_;
  bool setting_text_ = false;  // our own text changes are no edits
  struct Accessibility;
  std::unique_ptr<Accessibility> accessibility_;
};

}  // namespace nimbrel::installer::runtime
