#pragma once
// The widget behind every View: forwards painting and pointer input to its view.
#include <QWidget>

namespace platform::ui {

class View;

class ViewWidget : public QWidget {
  public:
    explicit ViewWidget(View* view);
    View* view() const { return view_; }
    void detach() { view_ = nullptr; }

  protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    View* view_;
    bool pressed_ = false;
};

// Shows the ring of the control the keyboard is at, as a Tab does (for Tabs handled before the
// widgets see them).
void showKeyboardFocus();

}  // namespace platform::ui
