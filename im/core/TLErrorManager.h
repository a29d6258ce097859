#pragma once
// Process-wide error manager. It holds no state; kept as the client's single instance so that
// callers expecting it find it.
class TLErrorManager {
  public:
    static TLErrorManager& sharedInstance();
    TLErrorManager(const TLErrorManager&) = delete;
    TLErrorManager& operator=(const TLErrorManager&) = delete;

  private:
    TLErrorManager() = default;
};
