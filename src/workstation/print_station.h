// The print worker as the workstation runs it: started once with the workstation's session, stop flag,
// clock and Workstation::on_print_event, whose events become the status's printers and event line.
#pragma once

#include "workstation/printing/worker.h"
#include "workstation/workstation.h"

namespace workstation {

// The starter of the print worker on `devices` (the real printers and `lp` unless a test says otherwise).
Starter print_worker(printing::worker::Devices devices = printing::worker::Devices::system());

}  // namespace workstation
