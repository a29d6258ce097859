#pragma once
// Processors of command messages. The chat manager keeps a list of them for applications that
// plug their own in; the two built-in ones handle nothing.
#include <any>

class ITLCommandProcessor {
  public:
    virtual ~ITLCommandProcessor() = default;
    virtual bool process(const std::any& object) = 0;
    virtual bool canProcess(const std::any& object) = 0;
};

class LBSCommandProcessor : public ITLCommandProcessor {
  public:
    bool process(const std::any&) override { return false; }
    bool canProcess(const std::any&) override { return false; }
};

class GroupCommandProcessor : public ITLCommandProcessor {
  public:
    bool process(const std::any&) override { return false; }
    bool canProcess(const std::any&) override { return false; }
};
