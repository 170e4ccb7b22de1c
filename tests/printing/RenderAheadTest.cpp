#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "printing/RenderAhead.h"

using namespace tms;

namespace {
KitchenTicket ticketOf(int mesa) {
    KitchenTicket t;
    t.printer = "Cozinha";
    t.mesa = mesa;
    t.mark = "tms-" + std::to_string(mesa);
    t.lines.push_back({1, "Cozinha", mesa, "ANA", "401", "FILE", 1, "UN", 1, "ANA", ""});
    return t;
}

// A page that says what it was made of, and on which thread.
struct Pages {
    std::mutex m;
    std::vector<std::string> made;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> aheadOfCaller{0};
    RenderAhead::Render render() {
        return [this](const KitchenTicket& t, const std::string& q, const std::string& from) {
            if (t.mesa < 0) throw std::runtime_error("largura de papel inválida");
            if (std::this_thread::get_id() != caller) ++aheadOfCaller;
            report::PrintJob job;
            job.printer = q;
            job.title = std::to_string(t.mesa) + (t.reprint ? " REIMPRESSÃO" : "") +
                        (from.empty() ? "" : " DESVIADO DE " + from);
            std::lock_guard l(m);
            made.push_back(job.title + " @" + q);
            return job;
        };
    }
    // Until n pages are made (the thread ahead is not waited for otherwise: a ticket
    // asked for before its render began is made by the one asking).
    void waitMade(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard l(m);
                if (made.size() >= n) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};
}  // namespace

TEST(RenderAheadTest, APageMadeAheadIsTakenOnceAndOnlyForTheSameTicketAndQueue) {
    Pages pages;
    RenderAhead ahead(pages.render());
    ahead.ahead(ticketOf(1), "Cozinha", "");
    ahead.ahead(ticketOf(1), "Cozinha", "");  // named twice: made once
    pages.waitMade(1);
    EXPECT_EQ(ahead.take(ticketOf(1), "Cozinha", "").title, "1");
    EXPECT_EQ(pages.aheadOfCaller, 1);
    // Taken once: asked again, it is made again, now.
    EXPECT_EQ(ahead.take(ticketOf(1), "Cozinha", "").title, "1");
    EXPECT_EQ(pages.aheadOfCaller, 1);

    // What changed since it was named is what prints: a reprint, another queue, a
    // diverted ticket. Never the page made before.
    struct Case {
        KitchenTicket sent;
        std::string queue, from, title;
    } cases[] = {
        {[] {
             auto t = ticketOf(2);
             t.reprint = true;
             return t;
         }(),
         "Cozinha", "", "2 REIMPRESSÃO"},
        {ticketOf(2), "Bar", "", "2"},
        {ticketOf(2), "Bar", "Cozinha", "2 DESVIADO DE Cozinha"},
    };
    size_t made = 2;
    for (const auto& c : cases) {
        ahead.ahead(ticketOf(2), "Cozinha", "");
        pages.waitMade(++made);
        report::PrintJob job = ahead.take(c.sent, c.queue, c.from);
        EXPECT_EQ(job.title, c.title);
        EXPECT_EQ(job.printer, c.queue);
        ++made;
    }
    std::lock_guard l(pages.m);
    EXPECT_EQ(pages.made.size(), made);
    EXPECT_EQ(pages.aheadOfCaller, 1 + int(std::size(cases)));
}

TEST(RenderAheadTest, ARenderThatFailsAheadFailsTheSendAndManyNamedKeepTheLastOnes) {
    Pages pages;
    RenderAhead ahead(pages.render());
    ahead.ahead(ticketOf(-1), "Cozinha", "");
    EXPECT_THROW(ahead.take(ticketOf(-1), "Cozinha", ""), std::runtime_error);
    // More named than it keeps: the first ones are made when asked, the last ones ahead.
    for (int mesa = 10; mesa < 10 + int(RenderAhead::kKept) + 3; ++mesa)
        ahead.ahead(ticketOf(mesa), "Cozinha", "");
    for (int mesa = 10; mesa < 10 + int(RenderAhead::kKept) + 3; ++mesa)
        EXPECT_EQ(ahead.take(ticketOf(mesa), "Cozinha", "").title, std::to_string(mesa));
}
