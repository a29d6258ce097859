// Lays out 10,000 mixed message rows offscreen the way the chat table does (row heights, cells
// reused by identifier, model set, bubble sized, row laid out) and compares it with laying out the
// same texts in plain multi-line labels, which is the least any chat list must do.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "agent/chat/TLChatTextBubbleView.h"
#include "agent/chat/TLChatViewCell.h"
#include "bench/support/Timing.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/dispatch/ProcessThreads.h"

namespace ui = platform::ui;

namespace {

constexpr int kRows = 10'000;
constexpr int kVisible = 12;  // rows in sight at once: the cells a table keeps
constexpr double kGoal = 3.0;

using bench::seconds;

std::string textOf(int i) {
    static const char* parts[] = {"你好", "请问这套房子还在吗？", "😊", "好的，明天下午看房",
                                  "price 520万 ", "https://harbek.example/h/12 ", "谢谢[(D)]"};
    std::string s;
    for (int k = 0; k <= i % 9; ++k) s += parts[(i + k * 3) % 7];
    return s + std::to_string(i);
}

MessageModelPtr modelOf(int i) {
    auto m = std::make_shared<MessageModel>();
    m->isSender = i % 2 == 0;
    m->message = TLMessage::create();
    m->username = m->isSender ? "100231" : "fcwtl13800000001";
    m->status = 2;
    switch (i % 10) {
        case 6:
            m->type = 2;
            m->size = {400, double(200 + i % 300)};
            break;
        case 7:
            m->type = 5;
            m->time = i % 60;
            break;
        case 8:
            m->type = 4;
            m->address = textOf(i);
            break;
        case 9:
            m->type = 1;
            m->content = R"({"title":")" + textOf(i) + R"(","price":"520万"})";
            m->message->setExt({{"isHouse", true}});
            break;
        default:
            m->type = 1;
            m->content = textOf(i);
            break;
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    ui::Application app(argc, argv);
    std::vector<MessageModelPtr> models;
    std::vector<std::string> texts;
    for (int i = 0; i < kRows; ++i) {
        models.push_back(modelOf(i));
        const auto& m = *models.back();
        texts.push_back(m.type == 4 ? m.address : m.content);
    }

    // Rows: heights for the whole list (twice: the table asks again on every reload, and the
    // heights come from the cache then), then each row shown in a reused cell.
    std::map<std::string, std::vector<std::shared_ptr<TLChatViewCell>>> pool;
    double heightSum = 0;
    const double rows = seconds([&] {
        for (int pass = 0; pass < 2; ++pass)
            for (auto& m : models) heightSum += TLChatViewCell::tableViewHeightForRowWithObject(*m);
        int shown = 0;
        for (auto& m : models) {
            auto id = TLChatViewBaseCell::cellIdentifierForMessageModel(*m);
            auto& cells = pool[id];
            std::shared_ptr<TLChatViewCell> cell;
            if (cells.size() < kVisible) {
                cell = TLChatViewCell::create(m, id);
                cells.push_back(cell);
            } else {
                cell = cells[size_t(shown) % kVisible];
            }
            cell->setMessageModel(m);
            cell->setFrame({0, 0, 320, TLChatViewCell::tableViewHeightForRowWithObject(*m)});
            cell->layoutSubviews();
            ++shown;
        }
    });

    // Floor: the same texts measured (twice) and set in reused multi-line labels.
    std::vector<std::shared_ptr<ui::Label>> labels;
    for (int i = 0; i < kVisible; ++i) {
        auto l = std::make_shared<ui::Label>();
        l->setNumberOfLines(0);
        l->setFont(ui::Font::systemFont(14));
        labels.push_back(l);
    }
    double labelSum = 0;
    const double floor = seconds([&] {
        for (int pass = 0; pass < 2; ++pass)
            for (auto& t : texts)
                labelSum += ui::measureText(t, ui::Font::systemFont(14), {200, 0},
                                            ui::LineBreak::CharWrap).height;
        int i = 0;
        for (auto& t : texts) {
            auto& l = labels[size_t(i++) % kVisible];
            l->setText(t);
            ui::Size s = l->sizeThatFits({200, 0});
            l->setFrame({0, 0, 200, s.height});
        }
    });

    const double ratio = rows / floor;
    std::printf("%d mixed rows laid out: %.3f s; the same texts in plain labels: %.3f s\n", kRows,
                rows, floor);
    std::printf("ratio %.2f (goal %.1f or less): %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "missed");
    std::printf("(heights %.0f, labels %.0f)\n", heightSum, labelSum);
    return 0;
}
