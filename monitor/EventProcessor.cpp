#include "EventProcessor.h"
// Placeholder until events mode is written.
void ProcessServerEvents(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
QString CompanyID(int16_t, int16_t) { return {}; }
