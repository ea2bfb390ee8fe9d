// The reconciler on its own, against a fake widget side that records what it
// is told to build, update and drop. The order of a node's children is the
// new tree's, which the layout then applies to the widgets.
#include "reconcile.hpp"

#include "nimbrel/installer/ui/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nimbrel::installer::runtime {
namespace {

using ui::Element;
using ui::keyed;
namespace message = ui::message;

struct FakeWidget {
  int id = 0;
  std::string label;  // what it shows: a text's content, an input's value, a button's label
};
using FakeNode = TreeNode<FakeWidget>;

std::string label_of(const Element& element) {
  if (const auto* text = element.as<ui::Text>()) return text->content;
  if (const auto* input = element.as<ui::TextInput>()) return input->value;
  if (const auto* button = element.as<ui::Button>()) return button->label;
  return {};
}

class FakeOps final : public WidgetOps<FakeWidget> {
 public:
  std::vector<std::string> log;        // "build x", "drop x"; x is the label
  std::vector<std::string> announced;  // labels
  std::vector<int> dropped;

  void create(FakeNode& node, const Element& element, FakeNode* /*parent*/) override {
    node.toolkit.id = ++last_id_;
    log.push_back("build " + label_of(element));
  }
  void update(FakeNode& node, const Element& element) override {
    node.toolkit.label = label_of(element);
  }
  void drop(std::unique_ptr<FakeNode> node, FakeNode* /*parent*/) override {
    dropped.push_back(node->toolkit.id);
    log.push_back("drop " + node->toolkit.label);
  }
  void announce(FakeNode& node) override { announced.push_back(node.toolkit.label); }

  // What is shown under `node`, as labels in its order.
  static std::vector<std::string> shown(const FakeNode& node) {
    std::vector<std::string> labels;
    for (const auto& child : node.children) labels.push_back(child->toolkit.label);
    return labels;
  }

 private:
  int last_id_ = 0;
};

Element input(const std::string& value) {
  return ui::TextInput{.value = value, .on_input = [](std::string text) -> ui::Message {
                         return message::DisplayNameChanged{std::move(text)};
                       }};
}

Element column(std::vector<Element> children) {
  return ui::Column{.children = std::move(children)};
}

// The ids of the root's children in tree order.
std::vector<int> ids(const FakeNode& root) {
  std::vector<int> out;
  for (const auto& child : root.children) out.push_back(child->toolkit.id);
  return out;
}

TEST(Reconcile, KeyedChildrenKeepTheirWidgetsWhenOthersAppearAboveThem) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(ops, root, column({keyed("a", input("1")), keyed("b", input("2"))}));
  const std::vector<int> before = ids(*root);
  ops.log.clear();

  reconcile(ops, root,
            column({ui::Text{.content = "banner"}, keyed("z", input("0")), keyed("a", input("1")),
                    keyed("b", input("2"))}));
  ASSERT_EQ(root->children.size(), 4u);
  EXPECT_EQ(root->children[2]->toolkit.id, before[0]);
  EXPECT_EQ(root->children[3]->toolkit.id, before[1]);
  // Only the new widgets are built; the kept ones are neither built nor dropped.
  EXPECT_EQ(ops.log, (std::vector<std::string>{"build banner", "build 0"}));
  EXPECT_EQ(ops.shown(*root), (std::vector<std::string>{"banner", "0", "1", "2"}));

  // Taken away again: the kept ones stay, the others are dropped.
  ops.log.clear();
  reconcile(ops, root, column({keyed("a", input("1")), keyed("b", input("2!"))}));
  EXPECT_EQ(ids(*root), before);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"drop banner", "drop 0"}));
  EXPECT_EQ(ops.shown(*root), (std::vector<std::string>{"1", "2!"}));
}

TEST(Reconcile, ChildrenThatChangePlacesKeepTheirWidgetsInTheNewOrder) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(ops, root,
            column({keyed("a", input("a")), keyed("b", input("b")), keyed("c", input("c")),
                    keyed("d", input("d"))}));
  const std::vector<int> before = ids(*root);
  ops.log.clear();

  reconcile(ops, root,
            column({keyed("c", input("c")), keyed("a", input("a")), keyed("d", input("d")),
                    keyed("b", input("b"))}));
  EXPECT_EQ(ids(*root), (std::vector<int>{before[2], before[0], before[3], before[1]}));
  EXPECT_EQ(ops.shown(*root), (std::vector<std::string>{"c", "a", "d", "b"}));
  EXPECT_TRUE(std::ranges::none_of(ops.log, [](const std::string& line) {
    return line.starts_with("build") || line.starts_with("drop");
  })) << ops.log.front();
}

TEST(Reconcile, ASameKeyOfAnotherKindIsBuiltAnew) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(ops, root, column({keyed("x", input("typed")), keyed("y", input("kept"))}));
  const std::vector<int> before = ids(*root);
  ops.log.clear();

  reconcile(ops, root,
            column({keyed("x", ui::Button{.label = "now a button"}), keyed("y", input("kept"))}));
  EXPECT_NE(root->children[0]->toolkit.id, before[0]);
  EXPECT_EQ(root->children[1]->toolkit.id, before[1]);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"drop typed", "build now a button"}));
  EXPECT_EQ(ops.dropped, std::vector<int>{before[0]});
}

TEST(Reconcile, UnkeyedChildrenMatchTheOldOnesOfTheirKindInOrder) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(
      ops, root,
      column({ui::Text{.content = "t1"}, ui::Button{.label = "b1"}, ui::Text{.content = "t2"}}));
  const std::vector<int> before = ids(*root);
  ops.log.clear();

  // A text put first takes the first old text, the button keeps its own,
  // and the texts after take what is left in order.
  reconcile(ops, root,
            column({ui::Text{.content = "t0"}, ui::Text{.content = "t1"}, ui::Button{.label = "b1"},
                    ui::Text{.content = "t2"}}));
  EXPECT_EQ(ids(*root)[0], before[0]);
  EXPECT_EQ(ids(*root)[1], before[2]);
  EXPECT_EQ(ids(*root)[2], before[1]);
  EXPECT_EQ(ops.shown(*root), (std::vector<std::string>{"t0", "t1", "b1", "t2"}));
  EXPECT_EQ(std::ranges::count_if(ops.log, [](const auto& l) { return l.starts_with("build"); }),
            1);

  // A keyed child never takes an unkeyed one, nor the other way round.
  ops.log.clear();
  reconcile(ops, root, column({keyed("k", ui::Text{.content = "t0"})}));
  EXPECT_EQ(std::ranges::count_if(ops.log, [](const auto& l) { return l.starts_with("drop"); }), 4);
  EXPECT_EQ(ops.shown(*root), (std::vector<std::string>{"t0"}));
}

TEST(Reconcile, NestedChildrenAreReconciledUnderTheirOwnParent) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  const auto view = [](std::vector<Element> inside) {
    return Element(ui::Scrollable{.content = ui::Container{.content = column(std::move(inside))}});
  };
  reconcile(ops, root, view({keyed("in", input("x"))}));
  const FakeNode& inner = *root->children[0]->children[0];
  const int input_id = inner.children[0]->toolkit.id;
  ops.log.clear();

  reconcile(ops, root, view({ui::Text{.content = "line"}, keyed("in", input("x"))}));
  const FakeNode& inner_after = *root->children[0]->children[0];
  EXPECT_EQ(&inner_after, &inner);
  EXPECT_EQ(inner_after.children[1]->toolkit.id, input_id);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"build line"}));
}

TEST(Reconcile, StatusLinesAreAnnouncedWhenTheyAppearOrChange) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  const auto view = [](std::vector<Element> children) { return column(std::move(children)); };
  struct Step {
    std::vector<Element> children;
    std::vector<std::string> announced;
  };
  std::vector<Step> steps;
  steps.push_back(
      {{ui::Text{.content = "plain"}, ui::Text{.content = "ok", .announce = true}}, {"ok"}});
  steps.push_back(
      {{ui::Text{.content = "plain2"}, ui::Text{.content = "ok", .announce = true}}, {}});
  steps.push_back(
      {{ui::Text{.content = "plain2"}, ui::Text{.content = "bad", .announce = true}}, {"bad"}});
  steps.push_back({{ui::Text{.content = "plain2"}, ui::Text{.content = "", .announce = true}}, {}});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ops.announced.clear();
    reconcile(ops, root, view(steps[i].children));
    EXPECT_EQ(ops.announced, steps[i].announced) << "step " << i;
  }
}

TEST(Reconcile, HandlersFollowTheLatestView) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(ops, root,
            column({keyed("b", ui::Button{.label = "Go", .on_press = message::Next{}})}));
  const std::shared_ptr<Handlers> handlers = root->children[0]->handlers;
  ASSERT_TRUE(handlers->on_press.has_value());
  EXPECT_TRUE(message::holds<message::Next>(*handlers->on_press));

  reconcile(ops, root, column({keyed("b", ui::Button{.label = "Go"})}));
  EXPECT_EQ(root->children[0]->handlers, handlers);
  EXPECT_FALSE(handlers->on_press.has_value()) << "a button without a message does nothing";
}

// The text input's memory: what a renderer is told to show after an edit,
// as the program accepts, refuses or changes it.
TEST(InputEdits, ARefusedEditPutsTheCursorBackWhereTheUserHadIt) {
  const CursorPlace at2{.position = 2};
  const CursorPlace at3{.position = 3};
  const CursorPlace selected{.position = 1, .selection_start = 1, .selection_length = 3};
  struct Case {
    const char* what;
    CursorPlace before;                 // where the user was before the edit
    std::string after_edit;             // what the input holds after it
    CursorPlace cursor_after;           // and where its cursor went
    std::string answer;                 // what the program's view then shows
    std::optional<CursorPlace> wanted;  // what the renderer is told
  };
  const std::vector<Case> cases = {
      {"accepted: nothing to do", at2, "abXcde", at3, "abXcde", std::nullopt},
      {"refused insert: back to before", at2, "abXcde", at3, "abcde", at2},
      {"refused replacement of a backward selection", selected, "aXe", at2, "abcde", selected},
      {"changed by the program: the cursor stays", at2, "abXcde", at3, "ABXCDE", at3},
  };
  for (const Case& c : cases) {
    InputEdits edits;
    ASSERT_EQ(edits.show("", {}, "abcde"), CursorPlace{}) << c.what;
    edits.moved(c.before);
    edits.edit_started();
    // The program answers while the edit is being handled.
    EXPECT_EQ(edits.show(c.after_edit, c.cursor_after, c.answer), c.wanted) << c.what;
    edits.edit_answered();
  }

  // Outside an edit, a new value from the program keeps the cursor where it is.
  InputEdits edits;
  edits.show("", {}, "abcde");
  edits.moved(at2);
  EXPECT_EQ(edits.show("abcde", at2, "abcde"), std::nullopt);
  EXPECT_EQ(edits.show("abcde", at2, "xyz"), at2);
  // The same text as shown before is no refusal without an edit under way.
  EXPECT_EQ(edits.show("changed", at3, "xyz"), at3);
}

TEST(InputEdits, APlaceIsClampedToTheTextShown) {
  struct Case {
    CursorPlace place;
    int size;
    CursorPlace clamped;
  };
  const std::vector<Case> cases = {
      {{.position = 7}, 5, {.position = 5}},
      {{.position = 2, .selection_start = 2, .selection_length = 9},
       5,
       {.position = 2, .selection_start = 2, .selection_length = 3}},
      {{.position = 9, .selection_start = 2, .selection_length = 7},
       5,
       {.position = 5, .selection_start = 2, .selection_length = 3}},
      {{.position = 9, .selection_start = 6, .selection_length = 3}, 5, {.position = 5}},
      {{.position = 1, .selection_start = 0, .selection_length = 1},
       5,
       {.position = 1, .selection_start = 0, .selection_length = 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_place(c.place, c.size), c.clamped);
}

TEST(FocusOrder, TabGoesAmongEditableInputsInTreeOrderAndWraps) {
  FakeOps ops;
  std::unique_ptr<FakeNode> root;
  reconcile(
      ops, root,
      column({input("one"), ui::TextInput{.value = "read only"},
              ui::Row{.children = {input("two"), ui::Button{.label = "b"}}}, input("three")}));
  std::vector<const FakeNode*> inputs;
  collect_inputs(*root, inputs);
  std::vector<std::string> labels;
  for (const FakeNode* node : inputs) labels.push_back(node->toolkit.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"one", "two", "three"}));

  struct Case {
    std::optional<std::size_t> current;
    bool forward;
    std::optional<std::size_t> target;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, 0}, {std::nullopt, false, 2}, {0, true, 1}, {2, true, 0}, {0, false, 2},
      {1, false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(focus_target(3, c.current, c.forward), c.target);
  EXPECT_EQ(focus_target(0, std::nullopt, true), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::installer::runtime
