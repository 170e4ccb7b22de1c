// The kitchen screen in headless chromium against the whole server, as a restaurant
// runs it: tests/web/kitchen-display.mjs drives the browser and the server (orders,
// bumps, recall, keys, a device clock ten minutes wrong, streams ended by the server, a
// restart, a kill -9); here the screens' state before the start is set, and what
// reached the spooler and the log is checked afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "display/KitchenScreens.h"
#include "support/InstalledServer.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};
const std::string kKey = "chave-da-cozinha-7Q2";

KitchenTicket seed(int mesa, int minutesAgo, const std::string& product, double quantity) {
    using namespace std::chrono;
    KitchenTicket t;
    t.printer = "Cozinha";
    t.mesa = mesa;
    t.grouped = true;
    t.createdMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
                  int64_t{minutesAgo} * 60000 - 20000;
    t.lines.push_back(
        {1, "Cozinha", mesa, "MARIA", "10", product, quantity, "UN", 10, "BRUNO", ""});
    t.lines.push_back(
        {2, "Cozinha", mesa, "MARIA", "11", "RISOTO", 1, "UN", 10, "BRUNO", "sem queijo"});
    return t;
}
}  // namespace

TEST(KitchenDisplayWeb, TwoScreensBumpRecallKeysClockAndReconnects) {
    InstalledServer server(freshDatabase("kitchen_display_web"),
                           "ChaveTelas=" + kKey +
                               "\nTempoEventos=4\n[TELAS]\nCozinha=Cozinha\nGrelha=TelaGrelha\n"
                               "[TELAS_PASSE]\nPasse=Cozinha,Grelha\n"
                               "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora3=TelaGrelha\n"
                               "AgruparItensPedido=1\n");
    clearJobs(kQueues);
    // Tickets on the kitchen's screens from before: 30, 25, 15, 12 and 3 minutes old.
    nlohmann::json seeded = nlohmann::json::array();
    {
        std::vector<Station> stations = {{"Cozinha", {"Cozinha"}}};
        KitchenScreens s(server.dir.path() / "TicketQueue",
                         {[&stations] { return stations; }, {}, {}, {}});
        uint64_t seq = 900;
        for (auto [mesa, age, product, q] :
             {std::tuple{9, 30, "COSTELA", 1.0}, std::tuple{5, 25, "FILÉ À PARMEGIANA", 2.0},
              std::tuple{8, 15, "ESCONDIDINHO", 1.0}, std::tuple{6, 12, "LASANHA", 1.0},
              std::tuple{7, 3, "FILÉ À PARMEGIANA", 2.0}}) {
            KitchenTicket t = seed(mesa, age, product, q);
            if (mesa == 8) t.onPaper = {"Cozinha"};  // printed too: marked on its card
            s.show(++seq, t);
            seeded.push_back({{"mesa", mesa}, {"criado", t.createdMs}});
        }
        // Table 5's second line already done: crossed out on every screen.
        const nlohmann::json five = nlohmann::json::parse(s.openTickets("Cozinha").at(1));
        ASSERT_EQ(five["mesa"], 5);
        ASSERT_EQ(s.crossLine("Cozinha", five["id"].get<uint64_t>(), 2), true);
    }
    std::string picture = (server.dir.path() / "tela.png").string();
    std::string out;
    int rc =
        runCapturing("node '" + std::string(TMS_SOURCE_DIR) + "/tests/web/kitchen-display.mjs' '" +
                         server.exe.string() + "' " + std::to_string(server.port) + " '" + kKey +
                         "' '" + seeded.dump() + "' '" + picture + "'",
                     out);
    ASSERT_EQ(rc, 0) << out;
    std::printf("%s", out.c_str());
    std::string phone = (server.dir.path() / "tela-phone.png").string();
    EXPECT_GT(std::filesystem::file_size(picture), 10000u);
    EXPECT_GT(std::filesystem::file_size(phone), 10000u);
    std::string pass = (server.dir.path() / "tela-passe.png").string();
    EXPECT_GT(std::filesystem::file_size(pass), 10000u);
    // The documentation's pictures are these screens (scripts/screenshots.sh asks for
    // them): PICTURE.png, PICTURE-phone.png and PICTURE-passe.png.
    if (const char* keep = std::getenv("TMS_KITCHEN_PICTURE")) {
        std::filesystem::path kept(keep);
        std::filesystem::copy_file(picture, kept,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(phone,
                                   kept.parent_path() / (kept.stem().string() + "-phone.png"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(pass, kept.parent_path() / (kept.stem().string() + "-passe.png"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The kitchen's orders printed; the grill's (a queue that is no printer) never went
    // to the spooler. Table 43's server was killed right after the answer: its ticket
    // may print twice (the spooler's duplicate window), never not at all.
    auto jobs = waitJobs(kQueues, 3, 30);
    std::map<std::string, int> printed;
    for (const auto& j : jobs) ++printed[j.title];
    for (int mesa : {41, 42})
        EXPECT_EQ(printed["Impressão pedido mesa " + std::to_string(mesa)], 1);
    EXPECT_GE(printed["Impressão pedido mesa 43"], 1);
    EXPECT_EQ(printed["Impressão pedido mesa 44"], 0);
    std::string logs;
    for (const auto& f : std::filesystem::recursive_directory_iterator(server.dir.path()))
        if (f.path().extension() == ".log" && f.path().filename() != "TelasCozinha.log")
            logs += readFile(f.path());
    EXPECT_EQ(logs.find(kKey), std::string::npos);
    EXPECT_EQ(logs.find("Impressora \"TelaGrelha\""), std::string::npos) << logs;
    // It is told at each start that printer 3 only shows on the grill's screens.
    EXPECT_NE(logs.find("[RESTAURANTE] Impressora3=\"TelaGrelha\" não é fila do CUPS: os pedidos "
                        "da impressora 3 só aparecem nas telas da estação \"Grelha\""),
              std::string::npos)
        << logs;
}
