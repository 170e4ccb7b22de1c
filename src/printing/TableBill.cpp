#include "printing/TableBill.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/Errors.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "printing/layouts/Layouts.h"
#include "tickets/TicketQueue.h"

namespace tms {

report::Prepared TableBill::page(int32_t conta) {
    auto& db = dtm_.FDConnection1();
    report::DataSet sqlMesa = db.query(
        "select lanca_mesa.*, PRODUTOS.DESC_PRO, PRODUTOS.UNID_PRO, lanca_mesa.quan_mes * "
        "lanca_mesa.unit_mes as valor_total from lanca_mesa inner join produtos on ( "
        "produtos.CODI_PRO = lanca_mesa.PROD_MES ) where lanca_mesa.CODI_MES = :mesa order by "
        "desc_pro",
        {{"mesa", conta}});
    if (sqlMesa.empty()) throw DatabaseError("Conta não encontrada!");
    report::DataSet sqlEmpresa = db.query(
        "select configura.FANTASIA, configura.CNPJ, configura.ENDERECO, configura.NUMERO, "
        "configura.CIDADE, configura.UF, configura.FONE from configura where configura.CODIGO=1");
    report::RunOptions options;
    options.leftMargin = dtm_.config().Restaurante().MargemLeft() * 10;
    report::ReportData data{&sqlMesa, nullptr, &sqlEmpresa};
    return report::prepare(report::RelConta(), data, options);
}

void TableBill::stop() {
    stopped_ = true;
    if (TicketQueue* q = queue_) q->closeTurns();
}

int32_t TableBill::submit(int32_t conta, const std::string& queue) {
    report::PrintJob job = renderer_.job(
        page(conta), queue, "Impressão de Conta Cliente mesa: " + std::to_string(conta));
    if (direct_.takes(queue)) return direct_.submit(queue, job.data);
    return submitter_.submit({std::move(job)});
}

JobKeeper& TableBill::keeperOf(const std::string& queue) {
    if (direct_.takes(queue)) return direct_;
    return sink_;
}

void TableBill::print(int32_t conta) {
    auto& r = dtm_.config().Restaurante();
    if (trimView(r.impressora1()).empty()) throw AppError("Impressora não configurada!");
    std::string queue = r.impressoraPrevia();
    if (stopped_) throw AppError("Servidor em encerramento: a conta não foi impressa.");
    // Counted while it waits for the spooler; the one over the limit is turned away
    // at once rather than hold a call thread too.
    struct Waiting {
        std::atomic<size_t>& n;
        ~Waiting() { --n; }
    } waiting{waiting_};
    size_t before = waiting_++;
    if (before >= limit_)
        throw AppError("Impressora \"" + queue + "\": " + std::to_string(before) +
                       " contas já aguardam impressão; esta não foi impressa. Tente de novo em "
                       "instantes.");
    if (!queue_) {
        submit(conta, queue);
        return;
    }
    // In turn with the tickets of its queue already waiting, so the spooler sees them
    // in order; a printer that does not print is an error the waiter sees in time.
    int32_t seconds = r.TempoImpressora();
    auto limit = std::chrono::seconds(seconds > 0 ? seconds : 15);
    follow(printInTurn(conta, queue, limit), queue, limit);
}

int32_t TableBill::printInTurn(int32_t conta, const std::string& queue,
                               std::chrono::seconds limit) {
    // What the printing thread and this call share: the call may give up waiting
    // before the job ran (a job submitted after that is taken back).
    struct Run {
        std::mutex mutex;
        int32_t job = 0;
        bool gaveUp = false;
    };
    auto run = std::make_shared<Run>();
    auto print = [this, run, conta, queue] {
        int32_t job = submit(conta, queue);
        std::lock_guard lock(run->mutex);
        run->job = job;
        if (run->gaveUp && job) {
            try {
                keeperOf(queue).cancel(job);  // the waiter was told it did not print
            } catch (const std::exception&) {
            }
        }
    };
    try {
        TicketQueue* q = queue_;
        q->runInTurn(queue, print, limit);
    } catch (...) {
        std::lock_guard lock(run->mutex);
        run->gaveUp = true;
        throw;
    }
    std::lock_guard lock(run->mutex);
    return run->job;
}

void TableBill::follow(int32_t job, const std::string& queue, std::chrono::seconds limit) {
    if (job == 0) return;  // a spooler that cannot follow its jobs
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        JobState state = JobState::Waiting;
        try {
            state = keeperOf(queue).jobState(job);
        } catch (const std::exception&) {
            // asked again until the limit
        }
        switch (state) {
            case JobState::Completed:
                return;
            case JobState::Canceled:
                throw AppError("Impressora \"" + queue + "\": a conta foi cancelada no CUPS.");
            case JobState::Aborted:
            case JobState::Gone:
                throw AppError("Impressora \"" + queue + "\": a conta não foi impressa.");
            case JobState::Uncertain:
                throw AppError("Impressora \"" + queue +
                               "\": a impressora não confirmou a conta; confira se saiu.");
            case JobState::Waiting:
                break;
        }
        if (std::chrono::steady_clock::now() >= until || stopped_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    notPrinted(job, queue, limit);
}

// Taken back, so that it never prints after the waiter asked again.
void TableBill::notPrinted(int32_t job, const std::string& queue, std::chrono::seconds limit) {
    if (stopped_) {
        try {
            keeperOf(queue).cancel(job);
        } catch (const std::exception&) {
        }
        throw AppError("Servidor em encerramento: a conta não foi impressa.");
    }
    std::string reason = "não imprimiu em " + std::to_string(limit.count()) + " s";
    try {
        keeperOf(queue).cancel(job);
        QueueState q = keeperOf(queue).queueState(queue);
        if (!q.reason.empty()) reason = q.reason;
    } catch (const std::exception&) {
    }
    throw AppError("Impressora \"" + queue + "\": " + reason + "; a conta não foi impressa.");
}

}  // namespace tms
