// One record of each event kind whose fields all differ, so that a field out
// of its place or under a wrong label shows in the line, and the lines those
// records give under Brazilian settings.
#pragma once

#include <limits>

#include "EventRecords.h"

namespace pomra::monitor::testing {

// Price and volume are chosen so that the value is exact: 5.25 * 12.5 = 65.625. Set any new field
// to a value no neighbour has, and extend kPumpEventLine with it.
inline PumpEvent samplePumpEvent() {
  PumpEvent e;
  e.PumpID = 101;
  e.PumpNumber = 3;
  e.State = 8;
  e.ReservedFor = -2;
  e.ReservedBy = 25;
  e.HoseID = 302;
  e.pHoseNumber = 2;
  e.pHosePhysicalNumber = 7;
  e.pGradeID = 41;
  e.pGradeNumber = 4;
  e.pGradeName = QStringLiteral("GASOLINA COMUM");
  e.pShortGradeName = QStringLiteral("GC");
  e.pPriceLevel = 1;
  e.Price = 5.25;
  e.Volume = 12.5;
  e.pValue = 65.625;
  e.pStackSize = 6;
  e.pPumpName = QStringLiteral("Bomba 03");
  e.pPhysicalNumber = 13;
  e.pSide = 9;
  e.pAddress = 33;
  e.pPriceLevel1 = 11;
  e.pPriceLevel2 = 12;
  e.pPumpType = 14;
  e.pPortID = 15;
  e.pAuthMode = 16;
  e.pStackMode = 17;
  e.pPrepayAllowed = 18;
  e.pPreauthAllowed = 19;
  e.pPriceFormat = 20;
  e.pValueFormat = 21;
  e.pVolumeFormat = 22;
  // Too large for 32 bits, like the attendant's tag of -5000000000 below, so a tag narrowed on its
  // way to the line would show a different number.
  e.pTag = 1234567890123;
  e.pAttendantID = 23;
  e.pAttendantNumber = 24;
  e.pAttendantName = QStringLiteral("ANA");
  e.pAttendantTag = -5000000000;
  e.pCardClientID = 26;
  e.pCardClientNumber = 27;
  e.pCardClientName = QString();  // the empty text
  // The largest signed 64-bit value, 9223372036854775807. A conversion through a double would not
  // keep its last digits.
  e.pCardClientTag = std::numeric_limits<int64_t>::max();
  e.pCurFlowRate = 0.5;
  e.pPeakFlowRate = 40.75;
  return e;
}

// Compared character for character, so spacing and spelling of the labels count. GradeName stands
// before GradeNumber here, the reverse of the delivery line. The last two labels follow their
// comma without a space, so next to a decimal comma the text reads "0,5,PeakFlowRate= 40,75".
inline const QString kPumpEventLine = QStringLiteral(
    "        PumpEvent:  PumpID= 101, PumpNumber= 3, State= 8, ReservedFor= -2, ReservedBy= 25, HoseID= 302"
    ", HoseNumber= 2, HosePhisicalNumber= 7, GradeID= 41, GradeName= GASOLINA COMUM, GradeNumber= 4"
    ", ShortGradeName= GC, PriceLevel= 1, Price= 5,25, Volume= 12,5, Value= 65,625, StackSize= 6"
    ", PumpName= Bomba 03, PhysicalNumber= 13, Side= 9, Address= 33, PriceLevel1= 11, PriceLevel2= 12"
    ", PumpType= 14, PortID= 15, AuthMode= 16, StackMode= 17, PrepayAllowed= 18, PreauthAllowed= 19"
    ", PriceFormat= 20, ValueFormat= 21, VolumeFormat= 22, Tag= 1234567890123, AttendantID= 23"
    ", AttendantNumber= 24, AttendantName= ANA, AttendantTag= -5000000000, CardClientID= 26"
    ", CardClientNumber= 27, CardClientName= , CardClientTag= 9223372036854775807"
    ",CurFlowRate= 0,5,PeakFlowRate= 40,75");
// Pump 3, hose 2: 64 + 3 + 3 = 0x46.
inline const QString kPumpNozzleLine = QStringLiteral("             Bico Equivalente CBC: 46");

// The totals agree with the sale: 1020.75 - 1000.25 = 20.5 is the volume, and 4276.395 - 4190.5 =
// 85.895 is both the value and 20.5 * 4.19. This delivery has a positive ID, is held by nobody and
// is in state 2, so a tick that reads it unchanged locks it and then clears it.
inline DeliveryEvent sampleDeliveryEvent() {
  DeliveryEvent e;
  e.pDeliveryID = 5001;
  e.pHoseID = 302;
  e.pHoseNumber = 3;
  e.pHosePhysicalNumber = 8;
  e.pPumpID = 104;
  e.pPumpNumber = 12;
  e.pPumpName = QStringLiteral("Bomba 12");
  e.pTankID = 201;
  e.pTankNumber = 14;
  e.pTankName = QStringLiteral("Tanque 2");
  e.pGradeID = 42;
  e.pGradeNumber = 5;
  e.pGradeName = QStringLiteral("ETANOL");
  e.pGradeShortName = QStringLiteral("ET");
  e.pGradeCode = QStringLiteral("E100");
  e.pDeliveryState = 2;
  e.pDeliveryType = 6;
  e.pVolume = 20.5;
  e.pPriceLevel = 1;
  e.pPrice = 4.19;
  e.pValue = 85.895;
  e.pVolume2 = 0.001;
  // Dates count days from 30/12/1899, with the time as a fraction of a day: 46006 is the date and
  // .5 is noon.
  e.pCompletedDT = 46006.5;  // 15/12/2025 12:00:00
  e.pLockedBy = -1;
  e.pReservedBy = 7;
  e.pAttendantID = 9;
  e.pAge = 31;
  e.pClearedDT = 0;  // the zero date-time: 30/12/1899 alone
  e.pOldVolumeETot = 1000.25;
  // Large enough to be written with an exponent, 1E15. The 0.00001 below does the same at the
  // small end, as 1E-5, while 0.001 in pVolume2 is still written out as 0,001.
  e.pOldVolume2ETot = 1e15;
  e.pOldValueETot = 4190.5;
  e.pNewVolumeETot = 1020.75;
  e.pNewVolume2ETot = 0.00001;
  e.pNewValueETot = 4276.395;
  e.pTag = -77;
  e.pDuration = 95;
  e.pAttendantNumber = 10;
  e.pAttendantName = QStringLiteral("JOSE");
  e.pAttendantTag = 8000000000;
  e.pCardClientID = 11;
  e.pCardClientNumber = 13;
  e.pCardClientName = QStringLiteral("FROTA");
  // This is 2 to the power of 32, whose low 32 bits are all zero, so a tag cut to 32 bits would
  // print as 0.
  e.pCardClientTag = 4294967296;
  e.pPeakFlowRate = 38.5;
  return e;
}

// Exponents carry no plus sign and no padding zeros. The zero ClearedDT gives a date with no time
// after it, whereas CompletedDT at noon shows both parts.
inline const QString kDeliveryEventLine = QStringLiteral(
    "       DeliveryEvent:  DeliveryID= 5001, HoseID= 302, HoseNumber= 3, HosePhysicalNumber= 8, PumpID= 104"
    ", PumpNumber= 12, PumpName= Bomba 12, TankID= 201, TankNumber= 14, TankName= Tanque 2, GradeID= 42"
    ", GradeNumber= 5, GradeName= ETANOL, GradeShortName= ET, GradeCode= E100, DeliveryState= 2"
    ", DeliveryType= 6, Volume= 20,5, PriceLevel= 1, Price= 4,19, Value= 85,895, Volume2= 0,001"
    ", CompletedDT= 15/12/2025 12:00:00, LockedBy= -1, ReservedBy= 7, AttendantID= 9, Age= 31"
    ", ClearedDT= 30/12/1899, OldVolumeETot= 1000,25, OldVolume2ETot= 1E15, OldValueETot= 4190,5"
    ", NewVolumeETot= 1020,75, NewVolume2ETot= 1E-5, NewValueETot= 4276,395, Tag= -77, Duration= 95"
    ", AttendantNumber= 10, AttendantName= JOSE, AttendantTag= 8000000000, CardClientID= 11"
    ", CardClientNumber= 13, CardClientName= FROTA, CardClientTag= 4294967296, PeakFlowRate= 38,5");
// Pump 12, hose 3: 128 + 12 + 3 = 0x8F.
inline const QString kDeliveryNozzleLine = QStringLiteral("            Bico Equivalente CBC: 8F");

// Card type 1 makes the second line an "Attendant" one, with the name ANA and the tag 255. The ID
// 7001 is the argument that the deletion tests look for.
inline CardReadEvent sampleCardReadEvent() {
  CardReadEvent e;
  e.pCardReadID = 7001;
  e.pNumber = 42;
  e.pName = QStringLiteral("ANA");
  e.PumpID = 103;
  e.pCardType = 1;
  e.pParentID = 5;
  e.pTag = 255;
  // The fraction .25 is a quarter of a day, so the time is 06:00:00.
  e.pTimeStamp = 45000.25;  // 15/03/2023 06:00:00
  return e;
}

// From Name on, each comma is followed by two spaces; Number, the field before it, has only one.
inline const QString kCardReadLine = QStringLiteral(
    "       CardReadEvent:  CardReadID= 7001, Number= 42,  Name= ANA,  PumpID= 103,  CardType= 1"
    ",  ParentID= 5,  Tag= 255,  TimeStamp= 15/03/2023 06:00:00");

inline HoseTotalsEvent sampleHoseTotalsEvent() {
  HoseTotalsEvent e;
  e.pHoseID = 303;
  e.pVolume = 10.5;
  e.pValue = 52.75;
  e.pVolumeETot = 123456.789;
  // Nine significant digits must survive into the line as 123456,789, with no rounding and no
  // separator between the thousands.
  e.pValueETot = 654321.5;
  e.pHoseNumber = 1;
  e.pHosePhysicalNumber = 6;
  e.pPumpID = 102;
  e.pPumpNumber = 2;
  e.pPumpName = QStringLiteral("Bomba 02");
  e.pTankID = 203;
  e.pTankNumber = 3;
  e.pTankName = QStringLiteral("Tanque 3");
  e.pGradeID = 43;
  e.pGradeName = QStringLiteral("DIESEL S10");
  return e;
}

// A comma follows the heading at once, because here the first field too is written with a leading
// comma. The client, ZigBee, log and tank lines begin the same way.
inline const QString kHoseTotalsLine = QStringLiteral(
    "       HoseETotalEvent: , HoseID= 303, Volume= 10,5, Value= 52,75, VolumeETot= 123456,789"
    ", ValueETot= 654321,5, HoseNumber= 1, HosePhysicalNumber= 6, PumpID= 102, PumpNumber= 2"
    ", PumpName= Bomba 02, TankID= 203, TankNumber= 3, TankName= Tanque 3, GradeID= 43, GradeName= DIESEL S10");

// Filled by position: the event ID, then the text. The client event below puts the client ID
// before the event ID, and as both are numbers a swap would compile, but 25 and 4 would change
// places in the line.
inline ServerEvent sampleServerEvent() { return {17, QStringLiteral("Servidor iniciado")}; }
inline const QString kServerEventLine = QStringLiteral("       ServerEvent:   EventID= 17, EventText= Servidor iniciado");

inline ClientEvent sampleClientEvent() { return {25, 4, QStringLiteral("Cliente conectado")}; }
inline const QString kClientEventLine =
    QStringLiteral("       ClientEvent: , ClientID= 25, EventID= 4, EventText= Cliente conectado");

inline ZigBeeEvent sampleZigBeeEvent() {
  ZigBeeEvent e;
  e.pPortID = 3;
  // The literal is unsigned and needs the cast to fit the signed field. It prints as a negative
  // number, -9223372036854775808 + 1 = -9223372036854775807.
  e.pZBAddress = static_cast<int64_t>(0x8000000000000001ULL);  // top bit set
  e.pLQI = 200;
  e.pRSSI = -45;
  e.pParZBAddress = 0x1234567890ABCDF0LL;
  e.ZBChannel = 15;
  e.pMemBlocks = 8;
  e.pMemFree = 120;
  return e;
}
// Decoded from UTF-8 at run time because the labels hold accented letters, so this source file
// must stay saved as UTF-8. Fields are marked with a colon here, not with the equals sign of the
// pump and delivery lines.
inline const QString kZigBeeLine = QString::fromUtf8(
    "         ZigBeeEvent: , PortaID: 3, Endereço ZigBee: -9223372036854775807, LQI: 200, RSSI: -45"
    ", ParZBAddress: 1311768467294899696, Canal ZigBee: 15, Memoria Bloqueada: 8, Memória Livre: 120");

// Covers what the other samples lack: a negative real, -3.5, and a small one, 0.0005, that is
// still written without an exponent.
inline LogEvent sampleLogEvent() {
  LogEvent e;
  e.pLogEventID = 9001;
  e.pDeviceType = 2;
  e.pDeviceID = 204;
  e.pDeviceNumber = 4;
  e.pDeviceName = QStringLiteral("Tanque 4");
  e.pEventLevel = 3;
  e.pEventType = 12;
  e.pEventDesc = QStringLiteral("Nivel baixo");
  e.pGeneratedDT = 46006.5;
  e.pClearedDT = 0;
  e.pClearedBy = -1;
  e.pAckedBy = 25;
  e.pVolume = 1500.5;
  e.pValue = 7.25;
  e.pProductVolume = 1499.75;
  e.pProductLevel = 812.5;
  e.pWaterLevel = 0.0005;
  e.pTemperature = -3.5;
  return e;
}
// The settings reach both the reals and the dates of this line. Replacing only the decimal
// separator turns "1500,5" into "1500.5", which EventLinesTest.cpp checks on this same record.
inline const QString kLogEventLine = QStringLiteral(
    "         LogEvent: , LogEventID: 9001, DeviceType: 2, DeviceID: 204, DeviceNumber: 4, DeviceName: Tanque 4"
    ", EventLevel: 3, EventType: 12, EventDesc: Nivel baixo, GeneratedDT: 15/12/2025 12:00:00"
    ", ClearedDT: 30/12/1899, ClearedBy: -1, AckedBy: 25, Volume: 1500,5, Value: 7,25, ProductVolume: 1499,75"
    ", ProductLevel: 812,5, WaterLevel: 0,0005, Temperature: -3,5");

inline TankStatusEvent sampleTankStatusEvent() {
  TankStatusEvent e;
  e.pTankID = 201;
  e.pGaugeVolume = 15000.5;
  e.pGaugeTCVolume = 14950.25;
  e.pGaugeUllage = 5000.75;
  e.pGaugeTemperature = 21.5;
  e.pGaugeLevel = 1234.5;
  e.pGaugeWaterVolume = 12.125;
  e.pGaugeWaterLevel = 3.5;
  e.pTankNumber = 1;
  e.pTankName = QStringLiteral("Tanque 1");
  e.pGradeID = 41;
  e.pGradeName = QStringLiteral("GASOLINA COMUM");
  e.pShortGradeName = QStringLiteral("GC");
  e.pCapacity = 20000;
  e.pDiameter = 2.25;
  e.pGaugeID = 301;
  e.pProbeNo = 2;
  e.pState = 6;
  // The mask is shown as one decimal number and not as a list of bits: 1 + 8 = 9.
  e.pAlarmsMask = 9;  // bits 0 and 3
  return e;
}
// The short grade name appears under the label "Tipo", right after the full one. Capacity is whole
// and prints as 20000, without a decimal comma. AlarmsMask must stay last, since a test checks the
// end of the line for it.
inline const QString kTankStatusLine = QStringLiteral(
    "         TankEvent: , TankID: 201, GaugeVolume: 15000,5, GaugeTCVolume: 14950,25, GaugeUllage: 5000,75"
    ", GaugeTemperature: 21,5, GaugeLevel: 1234,5, GaugeWaterVolume: 12,125, GaugeWaterLevel: 3,5"
    ", TankNumber: 1, TankName: Tanque 1, GradeID: 41, GradeName: GASOLINA COMUM, Tipo: GC"
    ", Capacity: 20000, Diameter: 2,25, GaugeID: 301, ProbeNo: 2, State: 6, AlarmsMask: 9");

}  // namespace pomra::monitor::testing
