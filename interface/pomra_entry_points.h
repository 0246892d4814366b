// Every entry point of the Pomra client library, listed once, each with its
// kind.
//
// Include this file after defining the macros; it expands one of them per
// entry point and undefines them all. Each operation that the demo calls comes
// under the macro of its kind:
//
//   POMRA_CALL(Ret, Name, Params, Args)
//       one call on the wire, named like the operation, its inputs and outputs
//       named like its parameters;
//   POMRA_LOCAL(Ret, Name, Params, Args)
//       written out by the library: its own answers (version, texts), the
//       connection (logon, logoff, check) and reading the event queue;
//   POMRA_FETCH(Type, Ret, Name, Params, Args)
//       reads the record of the head event, of type pomra::EventType::Type
//       (pomra_codes.h), and removes the head;
//   POMRA_DISCARD(Ret, Name, Params, Args)
//       removes the head event unread.
//
// where Ret is the return type, Name the name, Params the parenthesised
// parameter list and Args the parenthesised names of those parameters, in
// order. A kind whose macro is not defined expands
//
//   POMRA_OPERATION(Ret, Name, Params, Args)
//
// instead, for the readers to whom every operation is alike. Last,
//
//   POMRA_UNSUPPORTED(Name)
//       an entry point that the demo never calls: it takes no parameters and
//       returns a result code.
//
// The binding's typed slots and its look-up loop, the library's exports and
// dispatch, the scripted stand-in and the test fakes all expand this one list,
// so they cannot drift apart.
//
// Types: int16 int16_t, uint16 uint16_t, int32 int32_t, int64 int64_t,
// float64 and date-time double (an OLE Automation date), text BSTR, out T T*.

#ifndef POMRA_UNSUPPORTED
#error "define POMRA_UNSUPPORTED(Name) before including this list"
#endif
#ifndef POMRA_CALL
// Lets a reader define POMRA_OPERATION alone and still receive every call. The name is looked up
// when an entry expands, not here, so a reader that leaves a kind undefined must supply
// POMRA_OPERATION or that kind's entries stay as unexpanded text and fail to compile. With
// pomra_api.h's first definition, GetPumpsCount becomes `using GetPumpsCount_fn =
// int32_t(*)(int32_t * pCount);`, and with its second the string "GetPumpsCount". Parameters and
// arguments stay in parentheses so that their commas do not split them into more macro arguments;
// both lists must keep the same names and order.
#define POMRA_CALL(Ret, Name, Params, Args) POMRA_OPERATION(Ret, Name, Params, Args)
#endif
#ifndef POMRA_LOCAL
// Handles the operations written out by hand in the same way when a reader does not single them
// out. ResultString is of this kind and is the one entry in the list that returns void; the others
// return int32_t. An expansion that stores or returns a result must therefore use Ret or treat
// this kind apart. Its type in pomra_api.h comes out as `void(*)(BSTR * text, int32_t Res)`.
// Entries without parameters, such as ClientLogoff, still pass `()` twice, so that the macro gets
// its four arguments.
#define POMRA_LOCAL(Ret, Name, Params, Args) POMRA_OPERATION(Ret, Name, Params, Args)
#endif
#ifndef POMRA_FETCH
// Drops the event type, which this kind carries as an extra first argument, so that the fallback
// sees the same four arguments as for the other kinds. GetNextServerEvent, listed with Server,
// reaches POMRA_OPERATION as just int32_t, its name and its two lists. A reader that must match
// the head event against its type has to define POMRA_FETCH itself and put the bare word after
// pomra::EventType::, which gives 3 for Server. Each type has one fetch in the list;
// DeliveryCleared has none, so no entry here expands for it.
#define POMRA_FETCH(Type, Ret, Name, Params, Args) POMRA_OPERATION(Ret, Name, Params, Args)
#endif
#ifndef POMRA_DISCARD
// Covers DiscardNextEvent, the one entry of this kind, which has no event type because it removes
// the head whatever it is. A new kind needs a fallback like these and an #undef at the end of the
// list. Those #undefs, and the absence of an include guard, let one source file include the list
// several times with different definitions, as pomra_api.h does; a definition left over would
// replace the next reader's fallback. Entries expand in the order written, so moving one also
// moves its name in kEntryPointNames.
#define POMRA_DISCARD(Ret, Name, Params, Args) POMRA_OPERATION(Ret, Name, Params, Args)
#endif

// ---- Connection and library ----------------------------------------------
POMRA_LOCAL(int32_t, DllVersion, (BSTR * pName), (pName))
POMRA_UNSUPPORTED(ServerVersion)
POMRA_UNSUPPORTED(ClientLogon)
POMRA_LOCAL(int32_t, ClientLogonEx,
            (int32_t ClientID, int16_t ClientType, BSTR ServerName, uint16_t CallPortNo,
             uint16_t EventsPortNo, int32_t CallTimeout, int64_t Event, int64_t hWnd, int64_t wMsg),
            (ClientID, ClientType, ServerName, CallPortNo, EventsPortNo, CallTimeout, Event, hWnd, wMsg))
POMRA_LOCAL(int32_t, ClientLogoff, (), ())
POMRA_UNSUPPORTED(ClientStatus)
POMRA_UNSUPPORTED(FireClientEvent)
POMRA_LOCAL(int32_t, TestConnection, (), ())
POMRA_UNSUPPORTED(GetIniValue)
POMRA_UNSUPPORTED(SetIniValue)
POMRA_UNSUPPORTED(GetClientsCount)
POMRA_CALL(int32_t, SetDateTime, (double DateTime), (DateTime))
POMRA_UNSUPPORTED(GetDateTime)
POMRA_UNSUPPORTED(CheckSocketClosed)
// The caller's text variable comes first; the operation stores a new text there.
POMRA_LOCAL(void, ResultString, (BSTR * text, int32_t Res), (text, Res))

// ---- Event queue -----------------------------------------------------------
POMRA_LOCAL(int32_t, ProcessEvents, (), ())
POMRA_LOCAL(int32_t, GetEventsCount, (int32_t * pCount), (pCount))
POMRA_LOCAL(int32_t, GetNextEventType, (int16_t * pType), (pType))
POMRA_DISCARD(int32_t, DiscardNextEvent, (), ())

// ---- Event readers ---------------------------------------------------------
POMRA_UNSUPPORTED(GetNextPumpEvent)
POMRA_UNSUPPORTED(GetNextPumpEventEx)
POMRA_UNSUPPORTED(GetNextPumpEventEx2)
POMRA_FETCH(Pump, int32_t, GetNextPumpEventEx3,
            (int32_t * PumpID, int32_t * PumpNumber, int16_t * State, int16_t * ReservedFor,
             int32_t * ReservedBy, int32_t * HoseID, int32_t * pHoseNumber, int32_t * pHosePhysicalNumber,
             int32_t * pGradeID, int32_t * pGradeNumber, BSTR * pGradeName, BSTR * pShortGradeName,
             int16_t * pPriceLevel, double * Price, double * Volume, double * pValue, int16_t * pStackSize,
             BSTR * pPumpName, int32_t * pPhysicalNumber, int16_t * pSide, int16_t * pAddress,
             int16_t * pPriceLevel1, int16_t * pPriceLevel2, int16_t * pPumpType, int32_t * pPortID,
             int16_t * pAuthMode, int16_t * pStackMode, int16_t * pPrepayAllowed, int16_t * pPreauthAllowed,
             int16_t * pPriceFormat, int16_t * pValueFormat, int16_t * pVolumeFormat, int64_t * pTag,
             int32_t * pAttendantID, int32_t * pAttendantNumber, BSTR * pAttendantName,
             int64_t * pAttendantTag, int32_t * pCardClientID, int32_t * pCardClientNumber,
             BSTR * pCardClientName, int64_t * pCardClientTag, double * pCurFlowRate, double * pPeakFlowRate),
            (PumpID, PumpNumber, State, ReservedFor, ReservedBy, HoseID, pHoseNumber, pHosePhysicalNumber,
             pGradeID, pGradeNumber, pGradeName, pShortGradeName, pPriceLevel, Price, Volume, pValue,
             pStackSize, pPumpName, pPhysicalNumber, pSide, pAddress, pPriceLevel1, pPriceLevel2, pPumpType,
             pPortID, pAuthMode, pStackMode, pPrepayAllowed, pPreauthAllowed, pPriceFormat, pValueFormat,
             pVolumeFormat, pTag, pAttendantID, pAttendantNumber, pAttendantName, pAttendantTag,
             pCardClientID, pCardClientNumber, pCardClientName, pCardClientTag, pCurFlowRate, pPeakFlowRate))
POMRA_UNSUPPORTED(GetNextDeliveryEvent)
POMRA_UNSUPPORTED(GetNextDeliveryEventEx)
POMRA_UNSUPPORTED(GetNextDeliveryEventEx2)
POMRA_UNSUPPORTED(GetNextDeliveryEventEx3)
POMRA_FETCH(Delivery, int32_t, GetNextDeliveryEventEx4,
            (int32_t * pDeliveryID, int32_t * pHoseID, int32_t * pHoseNumber, int32_t * pHosePhysicalNumber,
             int32_t * pPumpID, int32_t * pPumpNumber, BSTR * pPumpName, int32_t * pTankID,
             int32_t * pTankNumber, BSTR * pTankName, int32_t * pGradeID, int32_t * pGradeNumber,
             BSTR * pGradeName, BSTR * pGradeShortName, BSTR * pGradeCode, int16_t * pDeliveryState,
             int16_t * pDeliveryType, double * pVolume, int16_t * pPriceLevel, double * pPrice,
             double * pValue, double * pVolume2, double * pCompletedDT, int32_t * pLockedBy,
             int32_t * pReservedBy, int32_t * pAttendantID, int32_t * pAge, double * pClearedDT,
             double * pOldVolumeETot, double * pOldVolume2ETot, double * pOldValueETot,
             double * pNewVolumeETot, double * pNewVolume2ETot, double * pNewValueETot, int64_t * pTag,
             int32_t * pDuration, int32_t * pAttendantNumber, BSTR * pAttendantName, int64_t * pAttendantTag,
             int32_t * pCardClientID, int32_t * pCardClientNumber, BSTR * pCardClientName,
             int64_t * pCardClientTag, double * pPeakFlowRate),
            (pDeliveryID, pHoseID, pHoseNumber, pHosePhysicalNumber, pPumpID, pPumpNumber, pPumpName, pTankID,
             pTankNumber, pTankName, pGradeID, pGradeNumber, pGradeName, pGradeShortName, pGradeCode,
             pDeliveryState, pDeliveryType, pVolume, pPriceLevel, pPrice, pValue, pVolume2, pCompletedDT,
             pLockedBy, pReservedBy, pAttendantID, pAge, pClearedDT, pOldVolumeETot, pOldVolume2ETot,
             pOldValueETot, pNewVolumeETot, pNewVolume2ETot, pNewValueETot, pTag, pDuration,
             pAttendantNumber, pAttendantName, pAttendantTag, pCardClientID, pCardClientNumber,
             pCardClientName, pCardClientTag, pPeakFlowRate))
POMRA_UNSUPPORTED(GetNextZeroDeliveryEvent)
POMRA_FETCH(Server, int32_t, GetNextServerEvent, (int32_t * pEventID, BSTR * pEventText), (pEventID, pEventText))
POMRA_FETCH(Client, int32_t, GetNextClientEvent, (int32_t * pClientID, int32_t * pEventID, BSTR * pEventText),
            (pClientID, pEventID, pEventText))
POMRA_FETCH(CardRead, int32_t, GetNextCardReadEvent,
            (int32_t * pCardReadID, int32_t * pNumber, BSTR * pName, int32_t * PumpID, int16_t * pCardType,
             int32_t * pParentID, int64_t * pTag, double * pTimeStamp),
            (pCardReadID, pNumber, pName, PumpID, pCardType, pParentID, pTag, pTimeStamp))
POMRA_FETCH(LogEvent, int32_t, GetNextLogEventEvent,
            (int32_t * pLogEventID, int16_t * pDeviceType, int32_t * pDeviceID, int32_t * pDeviceNumber,
             BSTR * pDeviceName, int16_t * pEventLevel, int16_t * pEventType, BSTR * pEventDesc,
             double * pGeneratedDT, double * pClearedDT, int32_t * pClearedBy, int32_t * pAckedBy,
             double * pVolume, double * pValue, double * pProductVolume, double * pProductLevel,
             double * pWaterLevel, double * pTemperature),
            (pLogEventID, pDeviceType, pDeviceID, pDeviceNumber, pDeviceName, pEventLevel, pEventType,
             pEventDesc, pGeneratedDT, pClearedDT, pClearedBy, pAckedBy, pVolume, pValue, pProductVolume,
             pProductLevel, pWaterLevel, pTemperature))
POMRA_FETCH(ZigBeeStatus, int32_t, GetNextZB2GStatusEvent,
            (int32_t * pPortID, int64_t * pZBAddress, int16_t * pLQI, int16_t * pRSSI, int64_t * pParZBAddress,
             int16_t * ZBChannel, int16_t * pMemBlocks, int16_t * pMemFree),
            (pPortID, pZBAddress, pLQI, pRSSI, pParZBAddress, ZBChannel, pMemBlocks, pMemFree))
POMRA_UNSUPPORTED(GetNextDBLogEvent)
POMRA_UNSUPPORTED(GetNextDBLogDeliveryEvent)
POMRA_UNSUPPORTED(GetNextDBClearDeliveryEvent)
POMRA_UNSUPPORTED(GetNextDBStackDeliveryEvent)
POMRA_UNSUPPORTED(GetNextDBHoseETotalsEvent)
POMRA_FETCH(HoseTotals, int32_t, GetNextDBHoseETotalsEventEx,
            (int32_t * pHoseID, double * pVolume, double * pValue, double * pVolumeETot, double * pValueETot,
             int32_t * pHoseNumber, int32_t * pHosePhysicalNumber, int32_t * pPumpID, int32_t * pPumpNumber,
             BSTR * pPumpName, int32_t * pTankID, int32_t * pTankNumber, BSTR * pTankName, int32_t * pGradeID,
             BSTR * pGradeName),
            (pHoseID, pVolume, pValue, pVolumeETot, pValueETot, pHoseNumber, pHosePhysicalNumber, pPumpID,
             pPumpNumber, pPumpName, pTankID, pTankNumber, pTankName, pGradeID, pGradeName))
POMRA_UNSUPPORTED(GetNextDBTriggerEvent)
POMRA_UNSUPPORTED(GetNextDBAttendantLogonEvent)
POMRA_UNSUPPORTED(GetNextDBAttendantLogoffEvent)
POMRA_UNSUPPORTED(GetNextDBTankStatusEvent)
POMRA_UNSUPPORTED(GetNextDBTankStatusEventEx)
POMRA_FETCH(TankStatus, int32_t, GetNextDBTankStatusEventEx2,
            (int32_t * pTankID, double * pGaugeVolume, double * pGaugeTCVolume, double * pGaugeUllage,
             double * pGaugeTemperature, double * pGaugeLevel, double * pGaugeWaterVolume,
             double * pGaugeWaterLevel, int32_t * pTankNumber, BSTR * pTankName, int32_t * pGradeID,
             BSTR * pGradeName, BSTR * pShortGradeName, double * pCapacity, double * pDiameter,
             int32_t * pGaugeID, int16_t * pProbeNo, int16_t * pState, int32_t * pAlarmsMask),
            (pTankID, pGaugeVolume, pGaugeTCVolume, pGaugeUllage, pGaugeTemperature, pGaugeLevel,
             pGaugeWaterVolume, pGaugeWaterLevel, pTankNumber, pTankName, pGradeID, pGradeName,
             pShortGradeName, pCapacity, pDiameter, pGaugeID, pProbeNo, pState, pAlarmsMask))

// ---- Pumps -----------------------------------------------------------------
POMRA_CALL(int32_t, GetPumpsCount, (int32_t * pCount), (pCount))
POMRA_UNSUPPORTED(GetPumpByNumber)
POMRA_UNSUPPORTED(GetPumpByName)
POMRA_CALL(int32_t, GetPumpByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_UNSUPPORTED(GetPumpProperties)
POMRA_CALL(int32_t, GetPumpPropertiesEx,
           (int32_t ID, int32_t * pNumber, BSTR * pName, int16_t * pPhysicalNumber, int16_t * pSide,
            int16_t * pAddress, int16_t * pPriceLevel1, int16_t * pPriceLevel2, int16_t * pPriceDspFormat,
            int16_t * pVolumeDspFormat, int16_t * pValueDspFormat, int16_t * pType, int32_t * pPortID,
            int32_t * pAttendantID, int16_t * pAuthMode, int16_t * pStackMode, int16_t * pPrepayAllowed,
            int16_t * pPreauthAllowed, int32_t * pSlotZigBeeID, int32_t * pMuxSlotZigBeeID,
            int16_t * pPriceControl, int16_t * pHasPreset),
           (ID, pNumber, pName, pPhysicalNumber, pSide, pAddress, pPriceLevel1, pPriceLevel2, pPriceDspFormat,
            pVolumeDspFormat, pValueDspFormat, pType, pPortID, pAttendantID, pAuthMode, pStackMode,
            pPrepayAllowed, pPreauthAllowed, pSlotZigBeeID, pMuxSlotZigBeeID, pPriceControl, pHasPreset))
POMRA_UNSUPPORTED(SetPumpProperties)
POMRA_UNSUPPORTED(SetPumpPropertiesEx)
POMRA_UNSUPPORTED(DeletePump)
POMRA_UNSUPPORTED(GetPumpHosesCount)
POMRA_CALL(int32_t, GetPumpHoseByNumber, (int32_t ID, int32_t Number, int32_t * pHoseID), (ID, Number, pHoseID))
POMRA_UNSUPPORTED(GetPumpStatus)
POMRA_UNSUPPORTED(GetPumpStatusEx)
POMRA_UNSUPPORTED(GetPumpStatusEx2)
POMRA_CALL(int32_t, GetAllPumpStatuses, (BSTR * pStates, BSTR * pCurrentHoses, BSTR * pDeliveriesCount),
           (pStates, pCurrentHoses, pDeliveriesCount))
POMRA_UNSUPPORTED(PumpStateString)
POMRA_UNSUPPORTED(EnablePump)
POMRA_UNSUPPORTED(DisablePump)
POMRA_UNSUPPORTED(SetPumpDefaultPriceLevel)
POMRA_UNSUPPORTED(GetDensity)
POMRA_UNSUPPORTED(ScheduleBeep)
POMRA_UNSUPPORTED(FlashLEDS)

// ---- Pump control ----------------------------------------------------------
POMRA_CALL(int32_t, Authorise, (int32_t ID), (ID))
POMRA_CALL(int32_t, CancelAuthorise, (int32_t ID), (ID))
POMRA_UNSUPPORTED(TempStop)
POMRA_UNSUPPORTED(ReAuthorise)
POMRA_UNSUPPORTED(TerminateDelivery)
POMRA_UNSUPPORTED(StackCurrentDelivery)
POMRA_CALL(int32_t, LoadPreset, (int32_t ID, int16_t LimitType, double Value, int16_t Hose, int16_t PriceLevel),
           (ID, LimitType, Value, Hose, PriceLevel))
POMRA_UNSUPPORTED(LoadPresetWithPrice)
POMRA_CALL(int32_t, TagAuthorise,
           (int32_t ID, int64_t Tag, int16_t LimitType, double Value, int16_t Hose, int16_t PriceLevel),
           (ID, Tag, LimitType, Value, Hose, PriceLevel))
POMRA_UNSUPPORTED(AttendantAuthorise)
POMRA_UNSUPPORTED(AllStop)
POMRA_UNSUPPORTED(AllAuthorise)
POMRA_UNSUPPORTED(AllReAuthorise)
POMRA_UNSUPPORTED(AllStopIfIdle)

// ---- Prepay, preauthorisation and payment ----------------------------------
POMRA_UNSUPPORTED(PrepayReserve)
POMRA_UNSUPPORTED(PrepayCancel)
POMRA_UNSUPPORTED(PrepayAuthorise)
POMRA_UNSUPPORTED(PreauthReserve)
POMRA_UNSUPPORTED(PreauthCancel)
POMRA_UNSUPPORTED(PreauthAuthorise)
POMRA_UNSUPPORTED(PaymentReserve)
POMRA_UNSUPPORTED(PaymentCancel)
POMRA_UNSUPPORTED(PaymentAuthorise)

// ---- Deliveries ------------------------------------------------------------
POMRA_CALL(int32_t, GetDeliveriesCount, (int32_t * pCount), (pCount))
POMRA_CALL(int32_t, GetDeliveryByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_UNSUPPORTED(GetAllDeliveriesCount)
POMRA_UNSUPPORTED(GetAllDeliveryByOrdinal)
POMRA_UNSUPPORTED(GetDeliveryProperties)
POMRA_UNSUPPORTED(GetDeliveryPropertiesEx)
POMRA_UNSUPPORTED(GetDeliveryPropertiesEx2)
POMRA_UNSUPPORTED(GetDeliveryPropertiesEx3)
POMRA_CALL(int32_t, GetDeliveryPropertiesEx4,
           (int32_t ID, int32_t * pHoseID, int16_t * pState, int16_t * pType, double * pVolume,
            int16_t * pPriceLevel, double * pPrice, double * pValue, double * pVolume2, double * pCompletedDT,
            int32_t * pLockedBy, int32_t * pReservedBy, int32_t * pAttendantID, int32_t * pAge,
            double * pClearedDT, double * pOldVolumeETot, double * pOldVolume2ETot, double * pOldValueETot,
            double * pNewVolumeETot, double * pNewVolume2ETot, double * pNewValueETot, int64_t * pTag,
            int32_t * pDuration, int32_t * CardClientID, double * pPeakFlowRate),
           (ID, pHoseID, pState, pType, pVolume, pPriceLevel, pPrice, pValue, pVolume2, pCompletedDT,
            pLockedBy, pReservedBy, pAttendantID, pAge, pClearedDT, pOldVolumeETot, pOldVolume2ETot,
            pOldValueETot, pNewVolumeETot, pNewVolume2ETot, pNewValueETot, pTag, pDuration, CardClientID,
            pPeakFlowRate))
POMRA_UNSUPPORTED(SetDeliveryProperties)
POMRA_UNSUPPORTED(SetDeliveryPropertiesEx)
POMRA_UNSUPPORTED(SetDeliveryPropertiesEx2)
POMRA_UNSUPPORTED(SetDeliveryPropertiesEx3)
POMRA_UNSUPPORTED(SetDeliveryPropertiesEx4)
POMRA_UNSUPPORTED(GetDeliverySummary)
POMRA_UNSUPPORTED(GetDeliverySummaryEx)
POMRA_UNSUPPORTED(GetDeliverySummaryEx2)
POMRA_UNSUPPORTED(GetDeliverySummaryEx3)
POMRA_UNSUPPORTED(GetPumpDeliveryProperties)
POMRA_UNSUPPORTED(GetPumpDeliveryPropertiesEx)
POMRA_UNSUPPORTED(GetPumpDeliveryPropertiesEx2)
POMRA_UNSUPPORTED(GetPumpDeliveryPropertiesEx3)
POMRA_UNSUPPORTED(GetPumpDeliveryPropertiesEx4)
POMRA_CALL(int32_t, LockDelivery, (int32_t ID), (ID))
POMRA_UNSUPPORTED(UnlockDelivery)
POMRA_CALL(int32_t, ClearDelivery, (int32_t ID, int16_t DelType), (ID, DelType))
POMRA_UNSUPPORTED(LockAndClearDelivery)
POMRA_UNSUPPORTED(GetDuration)
POMRA_UNSUPPORTED(SetNextDeliveryID)
POMRA_UNSUPPORTED(SetDeliveryExt)
POMRA_UNSUPPORTED(GetDeliveryExt)
POMRA_UNSUPPORTED(AckDeliveryDBLog)
POMRA_UNSUPPORTED(GetDeliveryIDByOrdinalNotLogged)
POMRA_UNSUPPORTED(GetDeliveriesCountNotLogged)
POMRA_UNSUPPORTED(AckDeliveryVolLog)
POMRA_UNSUPPORTED(GetDeliveryIDByOrdinalNotVolLogged)
POMRA_UNSUPPORTED(GetDeliveriesCountNotVolLogged)
POMRA_UNSUPPORTED(DeliveryStateString)
POMRA_UNSUPPORTED(DeliveryTypeString)
POMRA_UNSUPPORTED(ReserveTypeString)

// ---- Hoses -----------------------------------------------------------------
POMRA_CALL(int32_t, GetHosesCount, (int32_t * pCount), (pCount))
POMRA_CALL(int32_t, GetHoseByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_UNSUPPORTED(GetHoseProperties)
POMRA_UNSUPPORTED(GetHosePropertiesEx)
POMRA_CALL(int32_t, GetHosePropertiesEx2,
           (int32_t ID, int32_t * pNumber, int32_t * pPumpID, int32_t * pTankID, int32_t * pPhysicalNumber,
            double * pMtrTheoValue, double * pMtrTheoVolume, double * pMtrElecValue, double * pMtrElecVolume,
            int16_t * pUVEAntenna, double * pPrice1, double * pPrice2, int16_t * pEnabled),
           (ID, pNumber, pPumpID, pTankID, pPhysicalNumber, pMtrTheoValue, pMtrTheoVolume, pMtrElecValue,
            pMtrElecVolume, pUVEAntenna, pPrice1, pPrice2, pEnabled))
POMRA_UNSUPPORTED(SetHoseProperties)
POMRA_UNSUPPORTED(SetHosePropertiesEx)
POMRA_UNSUPPORTED(SetHosePropertiesEx2)
POMRA_UNSUPPORTED(GetHoseSummary)
POMRA_CALL(int32_t, GetHoseSummaryEx,
           (int32_t ID, int32_t * pNumber, int32_t * pPhysicalNumber, int32_t * pPumpID, int32_t * pPumpNumber,
            BSTR * pPumpName, int32_t * pTankID, int32_t * pTankNumber, BSTR * pTankName, int32_t * pGradeID,
            int32_t * pGradeNumber, BSTR * pGradeName, BSTR * pGradeShortName, BSTR * pGradeCode,
            double * pMtrTheoValue, double * pMtrTheoVolume, double * pMtrElecValue, double * pMtrElecVolume,
            double * pPrice1, double * pPrice2, int16_t * pEnabled),
           (ID, pNumber, pPhysicalNumber, pPumpID, pPumpNumber, pPumpName, pTankID, pTankNumber, pTankName,
            pGradeID, pGradeNumber, pGradeName, pGradeShortName, pGradeCode, pMtrTheoValue, pMtrTheoVolume,
            pMtrElecValue, pMtrElecVolume, pPrice1, pPrice2, pEnabled))
POMRA_UNSUPPORTED(DeleteHose)
POMRA_UNSUPPORTED(SetHoseETotals)
POMRA_UNSUPPORTED(GetHosePrices)
POMRA_CALL(int32_t, SetHosePrices,
           (int32_t ID, int16_t DurationType, int16_t PriceType, double Price1, double Price2),
           (ID, DurationType, PriceType, Price1, Price2))

// ---- Grades ----------------------------------------------------------------
POMRA_CALL(int32_t, GetGradesCount, (int32_t * pCount), (pCount))
POMRA_UNSUPPORTED(GetGradeByNumber)
POMRA_UNSUPPORTED(GetGradeByName)
POMRA_CALL(int32_t, GetGradeByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_UNSUPPORTED(GetGradeProperties)
POMRA_CALL(int32_t, GetGradePropertiesEx,
           (int32_t ID, int32_t * pNumber, BSTR * pName, BSTR * pShortGradeName, BSTR * pCode, int16_t * pType),
           (ID, pNumber, pName, pShortGradeName, pCode, pType))
POMRA_UNSUPPORTED(SetGradeProperties)
POMRA_UNSUPPORTED(SetGradePropertiesEx)
POMRA_UNSUPPORTED(DeleteGrade)
POMRA_UNSUPPORTED(GetGradePrice)
POMRA_UNSUPPORTED(SetGradePrice)

// ---- Tanks -----------------------------------------------------------------
POMRA_CALL(int32_t, GetTanksCount, (int32_t * pCount), (pCount))
POMRA_UNSUPPORTED(GetTankByNumber)
POMRA_UNSUPPORTED(GetTankByName)
POMRA_CALL(int32_t, GetTankByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_UNSUPPORTED(GetTankProperties)
POMRA_CALL(int32_t, GetTankPropertiesEx,
           (int32_t ID, int32_t * pNumber, BSTR * pName, int32_t * pGradeID, int16_t * pType,
            double * pCapacity, double * pDiameter, double * pTheoVolume, double * pGaugeVolume,
            double * pGaugeTCVolume, double * pGaugeUllage, double * pGaugeTemperature, double * pGaugeLevel,
            double * pGaugeWaterVolume, double * pGaugeWaterLevel, int32_t * pGaugeID, int16_t * pProbeNo,
            int32_t * pGaugeAlarmsMask),
           (ID, pNumber, pName, pGradeID, pType, pCapacity, pDiameter, pTheoVolume, pGaugeVolume,
            pGaugeTCVolume, pGaugeUllage, pGaugeTemperature, pGaugeLevel, pGaugeWaterVolume, pGaugeWaterLevel,
            pGaugeID, pProbeNo, pGaugeAlarmsMask))
POMRA_UNSUPPORTED(SetTankProperties)
POMRA_UNSUPPORTED(SetTankPropertiesEx)
POMRA_UNSUPPORTED(GetTankSummary)
POMRA_UNSUPPORTED(GetTankSummaryEx)
POMRA_UNSUPPORTED(DeleteTank)
POMRA_UNSUPPORTED(ReadAllTanks)

// ---- Ports -----------------------------------------------------------------
POMRA_UNSUPPORTED(GetPortsCount)
POMRA_UNSUPPORTED(GetPortByNumber)
POMRA_UNSUPPORTED(GetPortByName)
POMRA_UNSUPPORTED(GetPortByOrdinal)
POMRA_UNSUPPORTED(GetPortProperties)
POMRA_UNSUPPORTED(SetPortProperties)
POMRA_UNSUPPORTED(RemovePort)

// ---- ZigBee devices --------------------------------------------------------
POMRA_UNSUPPORTED(GetZigBeeCount)
POMRA_UNSUPPORTED(GetZigBeeByNumber)
POMRA_UNSUPPORTED(GetZigBeeByName)
POMRA_UNSUPPORTED(GetZigBeeByOrdinal)
POMRA_UNSUPPORTED(GetZigBeeProperties)
POMRA_UNSUPPORTED(SetZigBeeProperties)
POMRA_UNSUPPORTED(DeleteZigBee)
POMRA_UNSUPPORTED(GetZB2GConfig)
POMRA_UNSUPPORTED(GetSerialNo)
POMRA_UNSUPPORTED(GetDeviceDetails)
POMRA_UNSUPPORTED(ResetDevice)
POMRA_UNSUPPORTED(RequestVersion)

// ---- Attendants ------------------------------------------------------------
POMRA_UNSUPPORTED(GetAttendantsCount)
POMRA_UNSUPPORTED(GetAttendantByNumber)
POMRA_UNSUPPORTED(GetAttendantByName)
POMRA_UNSUPPORTED(GetAttendantByOrdinal)
POMRA_UNSUPPORTED(GetAttendantProperties)
POMRA_UNSUPPORTED(GetAttendantPropertiesEx)
POMRA_UNSUPPORTED(SetAttendantProperties)
POMRA_UNSUPPORTED(SetAttendantPropertiesEx)
POMRA_UNSUPPORTED(GetAttendantState)
POMRA_UNSUPPORTED(DeleteAttendant)
POMRA_UNSUPPORTED(AttendantLogon)
POMRA_UNSUPPORTED(AttendantLogoff)

// ---- Card clients ----------------------------------------------------------
POMRA_UNSUPPORTED(GetCardClientsCount)
POMRA_UNSUPPORTED(GetCardClientByNumber)
POMRA_UNSUPPORTED(GetCardClientByName)
POMRA_UNSUPPORTED(GetCardClientByOrdinal)
POMRA_UNSUPPORTED(GetCardClientProperties)
POMRA_UNSUPPORTED(GetCardClientPropertiesEx)
POMRA_UNSUPPORTED(GetCardClientPropertiesEx2)
POMRA_UNSUPPORTED(SetCardClientProperties)
POMRA_UNSUPPORTED(SetCardClientPropertiesEx)
POMRA_UNSUPPORTED(SetCardClientPropertiesEx2)
POMRA_UNSUPPORTED(DeleteCardClient)

// ---- Card reads ------------------------------------------------------------
POMRA_UNSUPPORTED(GetCardReadsCount)
POMRA_UNSUPPORTED(GetCardReadByNumber)
POMRA_UNSUPPORTED(GetCardReadByName)
POMRA_CALL(int32_t, GetCardReadByOrdinal, (int32_t Index, int32_t * pID), (Index, pID))
POMRA_CALL(int32_t, GetCardReadProperties,
           (int32_t ID, int32_t * pNumber, BSTR * pName, int32_t * PumpID, int16_t * pCardType,
            int32_t * ParentID, int64_t * pTag, double * pTimeStamp),
           (ID, pNumber, pName, PumpID, pCardType, ParentID, pTag, pTimeStamp))
POMRA_UNSUPPORTED(SetCardReadProperties)
POMRA_CALL(int32_t, DeleteCardRead, (int32_t ID), (ID))
POMRA_UNSUPPORTED(GetCardType)

// ---- Sensors ---------------------------------------------------------------
POMRA_UNSUPPORTED(GetSensorsCount)
POMRA_UNSUPPORTED(GetSensorByNumber)
POMRA_UNSUPPORTED(GetSensorByName)
POMRA_UNSUPPORTED(GetSensorByOrdinal)
POMRA_UNSUPPORTED(GetSensorProperties)
POMRA_UNSUPPORTED(SetSensorProperties)
POMRA_UNSUPPORTED(GetSensorStatus)
POMRA_UNSUPPORTED(SetSensorStatus)
POMRA_UNSUPPORTED(DeleteSensor)

// ---- Log events ------------------------------------------------------------
POMRA_UNSUPPORTED(GetLogEventCount)
POMRA_UNSUPPORTED(GetLogEventByOrdinal)
POMRA_UNSUPPORTED(GetLogEventProperties)
POMRA_UNSUPPORTED(SetLogEventProperties)
POMRA_UNSUPPORTED(DeleteLogEvent)
POMRA_UNSUPPORTED(ClearLogEvent)
POMRA_UNSUPPORTED(AckLogEvent)

#undef POMRA_OPERATION
#undef POMRA_CALL
#undef POMRA_LOCAL
#undef POMRA_FETCH
#undef POMRA_DISCARD
#undef POMRA_UNSUPPORTED
