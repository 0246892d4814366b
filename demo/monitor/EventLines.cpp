/*
 * Turns one event record into one line of log text and keeps no text between calls. Most builders
 * create a temporary Line, chain label and value calls in the order the fields are to appear, and
 * end with take(), which moves the finished text out. Reals and date-times are formatted with the
 * regional settings, integers without them. CompanyID computes a hexadecimal code from a hose and
 * a pump number, and the two nozzle lines put it after a fixed label.
 */
#include "EventLines.h"

#include <QStringView>

namespace pomra::monitor {
namespace {

// Appends label and value pairs to one line; nothing goes between the pieces
// but what the labels hold.
class Line {
 public:
  // Only a reference to the settings is kept, so they must outlive the Line; the builders finish
  // with theirs inside one return statement. Reserving 512 characters just saves reallocations: a
  // longer line still grows the buffer.
  explicit Line(const RegionalSettings& settings) : settings_(settings) { text_.reserve(512); }

  // Returns the same Line so that calls can be chained. The value is taken as 64 bits, so narrower
  // signed fields widen without losing their value or sign.
  Line& integer(QStringView label, int64_t value) {
    text_ += label;
    text_ += format::integer(value);
    return *this;
  }
  Line& real(QStringView label, double value) {
    text_ += label;
    text_ += format::real(value, settings_);
    return *this;
  }
  Line& dateTime(QStringView label, double value) {
    text_ += label;
    text_ += format::dateTime(value, settings_);
    return *this;
  }
  // The value goes in unchanged, neither quoted nor trimmed; an empty text leaves its label
  // followed directly by the next one.
  Line& text(QStringView label, const QString& value) {
    text_ += label;
    text_ += value;
    return *this;
  }
  // Must be the last call on a Line, since it moves the buffer out. The result is a QString of its
  // own, so it stays valid after the temporary Line is destroyed.
  QString take() { return std::move(text_); }

 private:
  const RegionalSettings& settings_;
  QString text_;
};

// The line builders that write no real or date-time use these settings only
// to satisfy Line; they never reach a formatter.
const RegionalSettings& unusedSettings() {
  // Built on first use and then shared; being static, it outlives the Line objects that refer to
  // it.
  static const RegionalSettings settings;
  return settings;
}

}  // namespace

// The labels are literals, not derived from the field names, so renaming a field leaves the log
// text as it is. Each label brings its own separator: the two flow rates at the end follow a comma
// without a blank.
QString pumpEventLine(const PumpEvent& e, const RegionalSettings& settings) {
  return Line(settings)
      .integer(u"        PumpEvent:  PumpID= ", e.PumpID)
      .integer(u", PumpNumber= ", e.PumpNumber)
      .integer(u", State= ", e.State)
      .integer(u", ReservedFor= ", e.ReservedFor)
      .integer(u", ReservedBy= ", e.ReservedBy)
      .integer(u", HoseID= ", e.HoseID)
      .integer(u", HoseNumber= ", e.pHoseNumber)
      .integer(u", HosePhisicalNumber= ", e.pHosePhysicalNumber)
      .integer(u", GradeID= ", e.pGradeID)
      .text(u", GradeName= ", e.pGradeName)
      .integer(u", GradeNumber= ", e.pGradeNumber)
      .text(u", ShortGradeName= ", e.pShortGradeName)
      .integer(u", PriceLevel= ", e.pPriceLevel)
      .real(u", Price= ", e.Price)
      .real(u", Volume= ", e.Volume)
      .real(u", Value= ", e.pValue)
      .integer(u", StackSize= ", e.pStackSize)
      .text(u", PumpName= ", e.pPumpName)
      .integer(u", PhysicalNumber= ", e.pPhysicalNumber)
      .integer(u", Side= ", e.pSide)
      .integer(u", Address= ", e.pAddress)
      .integer(u", PriceLevel1= ", e.pPriceLevel1)
      .integer(u", PriceLevel2= ", e.pPriceLevel2)
      .integer(u", PumpType= ", e.pPumpType)
      .integer(u", PortID= ", e.pPortID)
      .integer(u", AuthMode= ", e.pAuthMode)
      .integer(u", StackMode= ", e.pStackMode)
      .integer(u", PrepayAllowed= ", e.pPrepayAllowed)
      .integer(u", PreauthAllowed= ", e.pPreauthAllowed)
      .integer(u", PriceFormat= ", e.pPriceFormat)
      .integer(u", ValueFormat= ", e.pValueFormat)
      .integer(u", VolumeFormat= ", e.pVolumeFormat)
      .integer(u", Tag= ", e.pTag)
      .integer(u", AttendantID= ", e.pAttendantID)
      .integer(u", AttendantNumber= ", e.pAttendantNumber)
      .text(u", AttendantName= ", e.pAttendantName)
      .integer(u", AttendantTag= ", e.pAttendantTag)
      .integer(u", CardClientID= ", e.pCardClientID)
      .integer(u", CardClientNumber= ", e.pCardClientNumber)
      .text(u", CardClientName= ", e.pCardClientName)
      .integer(u", CardClientTag= ", e.pCardClientTag)
      .real(u",CurFlowRate= ", e.pCurFlowRate)
      .real(u",PeakFlowRate= ", e.pPeakFlowRate)
      .take();
}

// The pump and hose numbers are 32-bit outputs; the nozzle code takes their
// low-order 16 bits as signed values.
QString pumpNozzleLine(const PumpEvent& e) {
  // Pump 3 with hose 2 gives 46. Because of the narrowing, pump number 65537 gives the same code
  // as pump 1, and 65535 is taken as -1.
  return QStringLiteral("             Bico Equivalente CBC: ") +
         CompanyID(static_cast<int16_t>(e.pHoseNumber), static_cast<int16_t>(e.PumpNumber));
}

// Writes whatever record it is given, without looking at the delivery ID; reportNextEvent returns
// before this call when the ID is 0 or less. The two date-times arrive as doubles, so they must go
// through dateTime() and not real() to read as dates.
QString deliveryEventLine(const DeliveryEvent& e, const RegionalSettings& settings) {
  return Line(settings)
      .integer(u"       DeliveryEvent:  DeliveryID= ", e.pDeliveryID)
      .integer(u", HoseID= ", e.pHoseID)
      .integer(u", HoseNumber= ", e.pHoseNumber)
      .integer(u", HosePhysicalNumber= ", e.pHosePhysicalNumber)
      .integer(u", PumpID= ", e.pPumpID)
      .integer(u", PumpNumber= ", e.pPumpNumber)
      .text(u", PumpName= ", e.pPumpName)
      .integer(u", TankID= ", e.pTankID)
      .integer(u", TankNumber= ", e.pTankNumber)
      .text(u", TankName= ", e.pTankName)
      .integer(u", GradeID= ", e.pGradeID)
      .integer(u", GradeNumber= ", e.pGradeNumber)
      .text(u", GradeName= ", e.pGradeName)
      .text(u", GradeShortName= ", e.pGradeShortName)
      .text(u", GradeCode= ", e.pGradeCode)
      .integer(u", DeliveryState= ", e.pDeliveryState)
      .integer(u", DeliveryType= ", e.pDeliveryType)
      .real(u", Volume= ", e.pVolume)
      .integer(u", PriceLevel= ", e.pPriceLevel)
      .real(u", Price= ", e.pPrice)
      .real(u", Value= ", e.pValue)
      .real(u", Volume2= ", e.pVolume2)
      .dateTime(u", CompletedDT= ", e.pCompletedDT)
      .integer(u", LockedBy= ", e.pLockedBy)
      .integer(u", ReservedBy= ", e.pReservedBy)
      .integer(u", AttendantID= ", e.pAttendantID)
      .integer(u", Age= ", e.pAge)
      .dateTime(u", ClearedDT= ", e.pClearedDT)
      .real(u", OldVolumeETot= ", e.pOldVolumeETot)
      .real(u", OldVolume2ETot= ", e.pOldVolume2ETot)
      .real(u", OldValueETot= ", e.pOldValueETot)
      .real(u", NewVolumeETot= ", e.pNewVolumeETot)
      .real(u", NewVolume2ETot= ", e.pNewVolume2ETot)
      .real(u", NewValueETot= ", e.pNewValueETot)
      .integer(u", Tag= ", e.pTag)
      .integer(u", Duration= ", e.pDuration)
      .integer(u", AttendantNumber= ", e.pAttendantNumber)
      .text(u", AttendantName= ", e.pAttendantName)
      .integer(u", AttendantTag= ", e.pAttendantTag)
      .integer(u", CardClientID= ", e.pCardClientID)
      .integer(u", CardClientNumber= ", e.pCardClientNumber)
      .text(u", CardClientName= ", e.pCardClientName)
      .integer(u", CardClientTag= ", e.pCardClientTag)
      .real(u", PeakFlowRate= ", e.pPeakFlowRate)
      .take();
}

// Gives the same code as pumpNozzleLine for the same pump and hose, because both narrow the
// numbers alike and leave the rest to CompanyID.
QString deliveryNozzleLine(const DeliveryEvent& e) {
  return QStringLiteral("            Bico Equivalente CBC: ") +
         CompanyID(static_cast<int16_t>(e.pHoseNumber), static_cast<int16_t>(e.pPumpNumber));
}

// Shows the card type as the full number, while cardTypeLine decides on its low byte. With type
// 257 this line says 257 and the next one names an attendant.
QString cardReadLine(const CardReadEvent& e, const RegionalSettings& settings) {
  return Line(settings)
      .integer(u"       CardReadEvent:  CardReadID= ", e.pCardReadID)
      .integer(u", Number= ", e.pNumber)
      .text(u",  Name= ", e.pName)
      .integer(u",  PumpID= ", e.PumpID)
      .integer(u",  CardType= ", e.pCardType)
      .integer(u",  ParentID= ", e.pParentID)
      .integer(u",  Tag= ", e.pTag)
      .dateTime(u",  TimeStamp= ", e.pTimeStamp)
      .take();
}

// The kind of card is chosen on the low-order byte of the card type; the
// unknown-type line shows the whole 16-bit value.
QString cardTypeLine(const CardReadEvent& e) {
  // Shared by the named kinds and the default line, which both end with it. Case 6 leaves it out
  // because there the tag is itself the value shown.
  const QString tag = QStringLiteral(", tag") + format::integer(e.pTag);
  auto named = [&](QStringView literal) { return literal.toString() + e.pName + tag; };
  // The cast drops the high byte, so 257 (0x0101) is handled as 1. Bytes 0 and 7 to 255 reach the
  // default, where 263 (0x0107) is shown as 263 and not as 7.
  switch (static_cast<uint8_t>(e.pCardType)) {
    case 1: return named(u"               Attendant: ");
    case 2: return named(u"       Blocked attendant: ");
    case 3: return named(u"   Wrong shift attendant: ");
    case 4: return named(u"                  Client: ");
    case 5: return named(u"          Blocked Client: ");
    case 6: return QStringLiteral("         Unknown tag read: ") + format::integer(e.pTag);
    default:
      return QStringLiteral("         Unknown tag type: ") + format::integer(e.pCardType) + tag;
  }
}

// The grade appears by ID and name only, without the number that the delivery line also gives.
QString hoseTotalsLine(const HoseTotalsEvent& e, const RegionalSettings& settings) {
  return Line(settings)
      .integer(u"       HoseETotalEvent: , HoseID= ", e.pHoseID)
      .real(u", Volume= ", e.pVolume)
      .real(u", Value= ", e.pValue)
      .real(u", VolumeETot= ", e.pVolumeETot)
      .real(u", ValueETot= ", e.pValueETot)
      .integer(u", HoseNumber= ", e.pHoseNumber)
      .integer(u", HosePhysicalNumber= ", e.pHosePhysicalNumber)
      .integer(u", PumpID= ", e.pPumpID)
      .integer(u", PumpNumber= ", e.pPumpNumber)
      .text(u", PumpName= ", e.pPumpName)
      .integer(u", TankID= ", e.pTankID)
      .integer(u", TankNumber= ", e.pTankNumber)
      .text(u", TankName= ", e.pTankName)
      .integer(u", GradeID= ", e.pGradeID)
      .text(u", GradeName= ", e.pGradeName)
      .take();
}

// Needs no settings because an integer and a text are all it writes. A real or date-time field
// added here would need the caller's settings as a parameter, as the shared ones are just
// defaults.
QString serverEventLine(const ServerEvent& e) {
  return Line(unusedSettings())
      .integer(u"       ServerEvent:   EventID= ", e.pEventID)
      .text(u", EventText= ", e.pEventText)
      .take();
}

// The event text comes last, as in the server line, so commas inside it cannot be mistaken for the
// start of a later field.
QString clientEventLine(const ClientEvent& e) {
  return Line(unusedSettings())
      .integer(u"       ClientEvent: , ClientID= ", e.pClientID)
      .integer(u", EventID= ", e.pEventID)
      .text(u", EventText= ", e.pEventText)
      .take();
}

// The accented labels are UTF-16 literals and join the QString without conversion, but the
// compiler must read this source in the encoding it is saved in, or the accents change.
QString zigBeeLine(const ZigBeeEvent& e) {
  return Line(unusedSettings())
      .integer(u"         ZigBeeEvent: , PortaID: ", e.pPortID)
      .integer(u", Endereço ZigBee: ", e.pZBAddress)
      .integer(u", LQI: ", e.pLQI)
      .integer(u", RSSI: ", e.pRSSI)
      .integer(u", ParZBAddress: ", e.pParZBAddress)
      .integer(u", Canal ZigBee: ", e.ZBChannel)
      .integer(u", Memoria Bloqueada: ", e.pMemBlocks)
      .integer(u", Memória Livre: ", e.pMemFree)
      .take();
}

// Every field is written whatever the device or event type. An output that the library leaves
// untouched shows the zero or empty text a new record starts with.
QString logEventLine(const LogEvent& e, const RegionalSettings& settings) {
  return Line(settings)
      .integer(u"         LogEvent: , LogEventID: ", e.pLogEventID)
      .integer(u", DeviceType: ", e.pDeviceType)
      .integer(u", DeviceID: ", e.pDeviceID)
      .integer(u", DeviceNumber: ", e.pDeviceNumber)
      .text(u", DeviceName: ", e.pDeviceName)
      .integer(u", EventLevel: ", e.pEventLevel)
      .integer(u", EventType: ", e.pEventType)
      .text(u", EventDesc: ", e.pEventDesc)
      .dateTime(u", GeneratedDT: ", e.pGeneratedDT)
      .dateTime(u", ClearedDT: ", e.pClearedDT)
      .integer(u", ClearedBy: ", e.pClearedBy)
      .integer(u", AckedBy: ", e.pAckedBy)
      .real(u", Volume: ", e.pVolume)
      .real(u", Value: ", e.pValue)
      .real(u", ProductVolume: ", e.pProductVolume)
      .real(u", ProductLevel: ", e.pProductLevel)
      .real(u", WaterLevel: ", e.pWaterLevel)
      .real(u", Temperature: ", e.pTemperature)
      .take();
}

// The field labelled "Tipo" is the operation's 13th output, which the library
// delivers as the short grade name, a text; it is written as that text.
QString tankStatusLine(const TankStatusEvent& e, const RegionalSettings& settings) {
  // State and AlarmsMask are written as plain numbers, not decoded: a mask with bits 1 and 4 set
  // appears as 5.
  return Line(settings)
      .integer(u"         TankEvent: , TankID: ", e.pTankID)
      .real(u", GaugeVolume: ", e.pGaugeVolume)
      .real(u", GaugeTCVolume: ", e.pGaugeTCVolume)
      .real(u", GaugeUllage: ", e.pGaugeUllage)
      .real(u", GaugeTemperature: ", e.pGaugeTemperature)
      .real(u", GaugeLevel: ", e.pGaugeLevel)
      .real(u", GaugeWaterVolume: ", e.pGaugeWaterVolume)
      .real(u", GaugeWaterLevel: ", e.pGaugeWaterLevel)
      .integer(u", TankNumber: ", e.pTankNumber)
      .text(u", TankName: ", e.pTankName)
      .integer(u", GradeID: ", e.pGradeID)
      .text(u", GradeName: ", e.pGradeName)
      .text(u", Tipo: ", e.pShortGradeName)
      .real(u", Capacity: ", e.pCapacity)
      .real(u", Diameter: ", e.pDiameter)
      .integer(u", GaugeID: ", e.pGaugeID)
      .integer(u", ProbeNo: ", e.pProbeNo)
      .integer(u", State: ", e.pState)
      .integer(u", AlarmsMask: ", e.pAlarmsMask)
      .take();
}

}  // namespace pomra::monitor

// The code is the hose's base plus the pump number less one, with the bases 64 apart. Hose 2 of
// pump 3 gives 68 + 2 = 70, written 46. Codes are distinct for pumps 1 to 64; pump 65 of hose 1
// gives 68, the same as pump 1 of hose 2.
QString CompanyID(int16_t HoseNumber, int16_t PumpNumber) {
  // The base for hose 1, and also for any number outside 2 to 4, so hose 5 or 0 gets the code of
  // hose 1.
  int32_t base = 4;
  switch (HoseNumber) {
    case 2: base = 68; break;
    case 3: base = 132; break;
    case 4: base = 196; break;
    default: break;
  }
  // Computed in 32 bits, so no 16-bit pump number can overflow it. For hose 1, pump -3 gives 0 and
  // pump -4 gives -1, written FFFFFFFF.
  const int32_t code = static_cast<int32_t>(PumpNumber) - 1 + base;
  // A negative code is written as its 32-bit two's complement.
  return QString::number(static_cast<uint32_t>(code), 16).toUpper().rightJustified(2, QLatin1Char('0'));
}
