#pragma once

// The order mode of the process. With it on, HL7 orders become worklist
// input rows for the worklist broker, and the broker runs; with it off, the
// HL7 order handling writes the RIS order rows itself and no broker runs.
// The server sets it during start, before the broker and the HL7 listener
// start, and never while they run; readers on any thread see that value.

bool WorklistBrokerMode();
void SetWorklistBrokerMode(bool on);
