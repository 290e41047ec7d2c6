/*
 * Connects the print worker to the workstation, in both directions: the starter hands the worker
 * the session, stop signal and clock, and the worker's events come back as the status's printers
 * or as an event line with the local time. The callback shares ownership of the workstation but
 * refers to `app`, which must outlive the worker.
 */
#include "workstation/print_station.h"

#include "workstation/posting.h"
#include "workstation/strings.h"

namespace workstation {

void Workstation::on_print_event(const std::shared_ptr<Workstation>& self, shell::App& app,
                                 printing::worker::PrintEvent event) {
    using strings::Text;
    if (auto* printers = std::get_if<printing::worker::Printers>(&event)) {
        self->set_printers(app, std::move(printers->labels));
    } else if (std::holds_alternative<printing::worker::Printed>(event)) {
        self->set_last(app, strings::fill(strings::t(self->lang(), Text::Printed), {{"time", now()}}));
    } else {
        // `std::get` throws for any other alternative, so a new kind of event needs its own branch
        // above.
        const auto& failed = std::get<printing::worker::Failed>(event);
        self->set_last(app, strings::fill(strings::t(self->lang(), Text::PrintFailed),
                                          {{"time", now()}, {"error", failed.error}}));
    }
}

Starter print_worker(printing::worker::Devices devices) {
    return [devices = std::move(devices)](const std::shared_ptr<Workstation>& self, shell::App& app) {
        // `devices` is copied here, not moved, so the starter keeps its own and can be called
        // again.
        printing::worker::start(printing::worker::Worker{
            self->session(),
            self->stop(),
            std::make_shared<const printing::worker::Callback>(
                [self, &app](printing::worker::PrintEvent e) { Workstation::on_print_event(self, app, std::move(e)); }),
            devices,
            self->clock(),
        });
    };
}

}  // namespace workstation
