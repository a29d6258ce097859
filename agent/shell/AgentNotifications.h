#pragma once
// Names of the notifications the application posts, and the boolean object that
// "loginStateChange" carries (a pointer to one of two process-wide flags).
namespace agent {

inline constexpr const char* kLoginStateChange = "loginStateChange";

// The object to post for YES / NO.
inline const void* boolObject(bool value) {
    static const bool kYes = true;
    static const bool kNo = false;
    return value ? &kYes : &kNo;
}
// The boolean value of a notification's object; NO when there is none.
inline bool boolValue(const void* object) {
    return object != nullptr && *static_cast<const bool*>(object);
}

}  // namespace agent
