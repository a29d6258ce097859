#pragma once
// The login screen: work number and password, posted to the agent server; a success stores the
// session and the agent's profile in user defaults and posts "loginStateChange" with YES.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/shell/BBTextField.h"
#include "platform/ui/Button.h"
#include "platform/ui/Hud.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

class BBLoginViewController : public platform::ui::ViewController,
                              public platform::ui::TextFieldDelegate {
  public:
    static constexpr const char* kLoginPath = "/agent/v2/login";
    static constexpr const char* kLoadingText = "登陆中...";
    static constexpr const char* kSucceededText = "登陆成功";
    static constexpr const char* kFailedText = "登陆失败";

    ~BBLoginViewController() override;

    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    void viewDidAppear(bool animated) override;

    // Starts a log-in with the typed values unless one is being asked (main thread).
    void login(platform::ui::Button* sender);
    // Sends the login request with the typed values on the calling thread; the reply is handled
    // on the main queue.
    void loginRequest(const std::string& workerNo, const std::string& password);
    void loadingView();
    void stopLoading();
    void showToastWith(const std::string& text);

    // The request's callbacks (main queue); `workerNo` is the number the request was sent with.
    void requestFinished(const std::string& body, const std::string& workerNo);
    void requestFailed();

    bool textFieldShouldReturn(platform::ui::TextField& field) override;

    // MD5 of the UTF-8 bytes as 32 lower-case hex digits.
    static std::string md5(const std::string& text);
    // Percent-escapes everything but letters, digits and "-._~".
    static std::string encodeToPercentEscapeString(const std::string& text);
    // The user-defaults values a successful reply's `data` stands for, in the order they are
    // written; `workerNo` is the typed work number.
    static nlohmann::ordered_json sessionValues(const nlohmann::ordered_json& data,
                                                const std::string& workerNo);

    const std::shared_ptr<BBTextField>& userNameField() const { return userNameField_; }
    const std::shared_ptr<BBTextField>& passWordField() const { return passWordField_; }
    const std::shared_ptr<platform::ui::Button>& loginBtn() const { return loginBtn_; }
    const std::shared_ptr<platform::ui::Hud>& HUD() const { return HUD_; }
    const std::string& loginStr() const { return loginStr_; }
    void setLoginStr(std::string s) { loginStr_ = std::move(s); }

  private:
    std::shared_ptr<BBTextField> makeField(const platform::ui::Rect& frame,
                                           const std::string& placeholder, const std::string& icon,
                                           int tag);

    std::shared_ptr<BBTextField> userNameField_;
    std::shared_ptr<BBTextField> passWordField_;
    std::shared_ptr<platform::ui::Button> loginBtn_;
    std::shared_ptr<platform::ui::Label> footer_;
    std::shared_ptr<platform::ui::Hud> HUD_;
    // A log-in was sent and its answer has not been handled yet (main thread).
    bool loggingIn_ = false;
    std::string loginStr_;
};
