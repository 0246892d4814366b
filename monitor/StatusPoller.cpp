#include "StatusPoller.h"
// Placeholder until polling is written.
void PollPumpStatuses(TPomraClient&, MessageLog&, QString&) {}
QString pumpStateText(int) { return {}; }
