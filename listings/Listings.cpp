/*
 * Gives the five listing functions empty bodies, so a call returns at once and leaves the client,
 * the log and the settings untouched.
 */
#include "Listings.h"
// Placeholder until the listings are written.
void ShowGrades(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
void ShowTanks(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
void ShowPumps(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
void ShowHoses(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
void ListDeliveries(TPomraClient&, MessageLog&, const pomra::format::RegionalSettings&) {}
