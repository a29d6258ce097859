#pragma once
// Controls with target and action, and the button.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class ControlEvent : uint32_t {
    TouchDown = 1u << 0,
    TouchDragEnter = 1u << 4,  // a pressed touch came back inside
    TouchDragExit = 1u << 5,   // a pressed touch left the control
    TouchUpInside = 1u << 6,
    TouchUpOutside = 1u << 7,
    ValueChanged = 1u << 12,
    EditingDidBegin = 1u << 16,
    EditingChanged = 1u << 17,
    EditingDidEnd = 1u << 18,
    EditingDidEndOnExit = 1u << 19,
};

enum class ControlState : uint32_t { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };

class Control : public View {
  public:
    using Action = std::function<void(Control& sender)>;
    explicit Control(const Rect& frame = {});

    // Adds an action for `event`. `target` only identifies the registration for removeTarget;
    // it is not kept alive (the owner of the control removes or outlives it).
    void addTarget(const void* target, Action action, ControlEvent event);
    // Member-function form: button->addTarget(this, &LoginScreen::login,
    // ControlEvent::TouchUpInside).
    template <class T, class S>
    void addTarget(T* target, void (T::*action)(S*), ControlEvent event) {
        addTarget(
            static_cast<const void*>(target),
            [target, action](Control& c) { (target->*action)(dynamic_cast<S*>(&c)); }, event);
    }
    // Removes the target's actions (all targets when null) for `event`.
    void removeTarget(const void* target, ControlEvent event);
    // Runs the actions registered for `event`, in the order added.
    void sendActionsForControlEvent(ControlEvent event);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    bool isSelected() const { return selected_; }
    void setSelected(bool s);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h);
    ControlState state() const;

  protected:
    bool touchBegan(Point p) override;
    void touchMoved(Point p) override;
    void touchEnded(Point p, bool inside) override;
    bool keyPressed(QKeyEvent& event) override;

  private:
    struct Registration {
        const void* target;
        Action action;
        ControlEvent event;
    };
    std::vector<Registration> actions_;
    bool enabled_ = true;
    bool selected_ = false;
    bool highlighted_ = false;
    bool touchInside_ = false;
};

// A custom-type button: per-state title, title colour, image and background image. The image
// sits left of the title; both are centred together.
class Button : public Control {
  public:
    explicit Button(const Rect& frame = {});

    void setTitle(const std::string& title, ControlState state = ControlState::Normal);
    void setTitleColor(const Color& color, ControlState state = ControlState::Normal);
    void setImage(const Image& image, ControlState state = ControlState::Normal);
    void setBackgroundImage(const Image& image, ControlState state = ControlState::Normal);
    std::string titleForState(ControlState state) const;
    Color titleColorForState(ControlState state) const;
    Image imageForState(ControlState state) const;
    Image backgroundImageForState(ControlState state) const;
    // What shows now, by the current state (falling back to the normal state's).
    std::string currentTitle() const { return titleForState(state()); }
    Image currentImage() const { return imageForState(state()); }

    const Font& titleFont() const { return font_; }
    void setTitleFont(Font font);
    Size sizeThatFits(Size size) const override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    template <class T>
    static const T* lookup(const std::map<ControlState, T>& m, ControlState s);

    std::map<ControlState, std::string> titles_;
    std::map<ControlState, Color> titleColors_;
    std::map<ControlState, Image> images_;
    std::map<ControlState, Image> backgrounds_;
    Font font_ = Font::systemFont(15);
};

}  // namespace platform::ui
