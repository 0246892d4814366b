// Every named code of pomra_codes.h that programs outside this C++ tree are
// given by name (the C header, the Python package, the panel's page), listed
// once; the values stay in pomra_codes.h.
//
// Include after defining POMRA_CODE(Group, Name) for pomra::Group::Name; the
// list undefines it.

#ifndef POMRA_CODE
#error "define POMRA_CODE(Group, Name) before including this list"
#endif

POMRA_CODE(EventType, Pump)
POMRA_CODE(EventType, Delivery)
POMRA_CODE(EventType, Server)
POMRA_CODE(EventType, Client)
POMRA_CODE(EventType, HoseTotals)
POMRA_CODE(EventType, DeliveryCleared)
POMRA_CODE(EventType, TankStatus)
POMRA_CODE(EventType, CardRead)
POMRA_CODE(EventType, ZigBeeStatus)
POMRA_CODE(EventType, LogEvent)

POMRA_CODE(PumpState, Invalid)
POMRA_CODE(PumpState, NotInstalled)
POMRA_CODE(PumpState, NotResponding)
POMRA_CODE(PumpState, Idle)
POMRA_CODE(PumpState, PriceChange)
POMRA_CODE(PumpState, Authorised)
POMRA_CODE(PumpState, WaitingAuthorisation)
POMRA_CODE(PumpState, Starting)
POMRA_CODE(PumpState, Delivering)
POMRA_CODE(PumpState, Stopped)
POMRA_CODE(PumpState, Finishing)
POMRA_CODE(PumpState, Finished)
POMRA_CODE(PumpState, TimeLimitExceeded)
POMRA_CODE(PumpState, Call)
POMRA_CODE(PumpState, PresetExpired)
POMRA_CODE(PumpState, EndOfTransaction)
POMRA_CODE(PumpState, Error)
POMRA_CODE(PumpState, PomraIdNotResponding)
POMRA_CODE(PumpState, LastState)

POMRA_CODE(DeliveryState, InProgress)
POMRA_CODE(DeliveryState, Completed)

POMRA_CODE(DeliveryType, Normal)
POMRA_CODE(DeliveryType, Preset)
POMRA_CODE(DeliveryType, Tag)

POMRA_CODE(LimitType, None)
POMRA_CODE(LimitType, Money)
POMRA_CODE(LimitType, Volume)

POMRA_CODE(CardType, Attendant)
POMRA_CODE(CardType, BlockedAttendant)
POMRA_CODE(CardType, WrongShiftAttendant)
POMRA_CODE(CardType, Client)
POMRA_CODE(CardType, BlockedClient)
POMRA_CODE(CardType, UnknownTag)

POMRA_CODE(TankAlarm, LowProduct)
POMRA_CODE(TankAlarm, HighProduct)
POMRA_CODE(TankAlarm, HighWater)
POMRA_CODE(TankAlarm, Leak)
POMRA_CODE(TankAlarm, All)

POMRA_CODE(ClientType, Events)

POMRA_CODE(Defaults, CallPort)
POMRA_CODE(Defaults, EventsPort)
POMRA_CODE(Defaults, PanelPort)
POMRA_CODE(Defaults, MaxLineBytes)

#undef POMRA_CODE
