/*
 * pomra_example: a point-of-sale program in C on the Pomra client library.
 *
 * Logs on to a forecourt controller as an events client and serves the
 * forecourt until SIGTERM or SIGINT (or until it has made the sales asked
 * for), printing one line for each thing it does:
 *
 *   - a customer lifts a nozzle (the pump calls, or waits for authorisation):
 *     it authorises the pump, once, and not again until the pump has left
 *     those states (a refusal is not retried);
 *   - a card is read: it authorises the card's pump for its tag, then deletes
 *     the card read;
 *   - a delivery completes: it locks and clears it; one whose lock another
 *     client holds it leaves alone for good;
 *   - every 2 s, and after each logon, it lists the stored deliveries and
 *     settles each completed one that no other client holds (a delivery whose
 *     event it missed).
 *
 * A call that times out is let go. When the connection is gone it logs off
 * and logs on again every second until the controller answers.
 *
 *   pomra_example [host [call-port [events-port [sales]]]]
 *
 * POMRA_HOST, POMRA_CALL_PORT and POMRA_EVENTS_PORT stand for the arguments
 * left out, else 127.0.0.1 and the controller's default ports (5123 and
 * 5124). sales: end after clearing that many deliveries (by default it runs
 * until a signal). Exit status: 0 when it ends, 1 when the library cannot be
 * used, 2 for a bad command line.
 *
 * Build it with the Makefile beside it: make (it asks pkg-config for the
 * compiler and linker flags of pomra-client).
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <pomra_client.h>

/* Our ClientID: unique among the programs logged on to the controller. */
#define EXAMPLE_CLIENT_ID 4711
#define CALL_TIMEOUT_MS 2000
#define LISTING_INTERVAL_S 2.0
#define LOOP_PAUSE_MS 100
#define LOGON_PAUSE_MS 1000
/* pLockedBy of a delivery that nobody holds. */
#define NOBODY (-1)
#define MAX_PUMPS 64
/* The deliveries known to be held by another client: the newest ones. */
#define MAX_FOREIGN 256

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signum) {
  (void)signum;
  stop_requested = 1;
}

/* ---- Texts ---------------------------------------------------------------
 * The library's texts are OLE strings (BSTR): UTF-16 with a length prefix, the
 * null pointer being the empty text. Every text the library hands out is the
 * caller's to release with SysFreeString. */

/* Writes a UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD. */
static void print_text(BSTR text) {
  uint32_t length = SysStringLen(text);
  uint32_t i;
  for (i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      putchar((int)(0xC0 | (c >> 6)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      putchar((int)(0xE0 | (c >> 12)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else {
      putchar((int)(0xF0 | (c >> 18)));
      putchar((int)(0x80 | ((c >> 12) & 0x3F)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    }
  }
}

/* A new text holding an ASCII string; null when it holds anything else or
 * memory runs out. */
static BSTR ascii_text(const char* ascii) {
  size_t length = 0;
  size_t i;
  BSTR text;
  while (ascii[length] != '\0') {
    if ((unsigned char)ascii[length] > 0x7F) return NULL;
    ++length;
  }
  if (length > 255) return NULL;
  text = SysAllocStringLen(NULL, (uint32_t)length);
  if (text == NULL) return NULL;
  for (i = 0; i < length; ++i) text[i] = (OLECHAR)ascii[i];
  return text;
}

/* Prints "what: error N: <the library's explanation>". */
static void print_error(const char* what, int32_t result) {
  BSTR explanation = NULL;
  ResultString(&explanation, result);
  printf("%s: error %ld: ", what, (long)result);
  print_text(explanation);
  putchar('\n');
  SysFreeString(explanation);
}

/* ---- Command line -------------------------------------------------------- */

/* A whole decimal number from min to max, or -1. */
static long number_argument(const char* arg, long min, long max) {
  char* end = NULL;
  long value = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || value < min || value > max) return -1;
  return value;
}

/* ---- Time ------------------------------------------------------------------ */

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* A signal cuts the pause short. */
static void pause_ms(long milliseconds) {
  struct timespec pause;
  pause.tv_sec = milliseconds / 1000;
  pause.tv_nsec = (milliseconds % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

/* ---- What the program remembers ---------------------------------------------- */

struct pos {
  BSTR host;
  const char* host_name;
  long call_port, events_port;
  long sales, sales_wanted;
  /* The connection is gone: log on again. */
  int gone;
  double next_listing;
  /* Pumps authorised while a customer waited, until they leave those states. */
  int32_t asked[MAX_PUMPS];
  size_t asked_count;
  /* A ring of deliveries whose lock another client holds: never touched again. */
  int32_t foreign[MAX_FOREIGN];
  size_t foreign_count, foreign_next;
};

static int connection_gone(int32_t result) {
  return result == POMRA_NOT_CONNECTED || result == POMRA_CONNECT_FAILED || result == POMRA_CONNECTION_LOST;
}

/* A command: prints "what: ok" or its error, and answers its result. */
static int32_t command(struct pos* pos, const char* what, int32_t result) {
  if (result == POMRA_OK) {
    printf("%s: ok\n", what);
  } else {
    print_error(what, result);
    if (connection_gone(result)) pos->gone = 1;
  }
  return result;
}

/* A query: prints only a failure; answers whether it succeeded. */
static int query(struct pos* pos, const char* what, int32_t result) {
  if (result == POMRA_OK) return 1;
  print_error(what, result);
  if (connection_gone(result)) pos->gone = 1;
  return 0;
}

/* Where id is among the first count of ids; -1 when it is not. */
static long index_of(const int32_t* ids, size_t count, int32_t id) {
  size_t i;
  for (i = 0; i < count; ++i)
    if (ids[i] == id) return (long)i;
  return -1;
}

static void forget_asked(struct pos* pos, int32_t pump_id) {
  long at = index_of(pos->asked, pos->asked_count, pump_id);
  if (at >= 0) pos->asked[at] = pos->asked[--pos->asked_count];
}

static void remember_foreign(struct pos* pos, int32_t delivery_id) {
  pos->foreign[pos->foreign_next] = delivery_id;
  pos->foreign_next = (pos->foreign_next + 1) % MAX_FOREIGN;
  if (pos->foreign_count < MAX_FOREIGN) ++pos->foreign_count;
}

/* ---- Deliveries -------------------------------------------------------------- */

/* Locks a completed delivery and clears it; one another client holds is left
 * alone for good. */
static void settle(struct pos* pos, int32_t delivery_id, int16_t type) {
  char what[64];
  int32_t result;
  if (index_of(pos->foreign, pos->foreign_count, delivery_id) >= 0) return;
  snprintf(what, sizeof what, "lock delivery %ld", (long)delivery_id);
  result = command(pos, what, LockDelivery(delivery_id));
  if (result == POMRA_LOCKED_BY_OTHER_CLIENT) remember_foreign(pos, delivery_id);
  if (result != POMRA_OK) return;
  snprintf(what, sizeof what, "clear delivery %ld", (long)delivery_id);
  if (command(pos, what, ClearDelivery(delivery_id, type)) == POMRA_OK) ++pos->sales;
}

/* Settles every completed delivery that no other client holds. From the last
 * ordinal down, since a cleared delivery leaves the list. */
static void list_deliveries(struct pos* pos) {
  int32_t count = 0, ordinal;
  if (!query(pos, "GetDeliveriesCount", GetDeliveriesCount(&count))) return;
  printf("deliveries listed: %ld\n", (long)count);
  for (ordinal = count; ordinal >= 1 && !pos->gone; --ordinal) {
    int32_t id = 0, hose_id = 0, locked_by = 0, reserved_by = 0, attendant_id = 0, age = 0, duration = 0;
    int32_t card_client_id = 0;
    int16_t state = 0, type = 0, price_level = 0;
    int64_t tag = 0;
    double volume = 0, price = 0, value = 0, volume2 = 0, completed_at = 0, cleared_at = 0;
    double old_volume = 0, old_volume2 = 0, old_value = 0, new_volume = 0, new_volume2 = 0, new_value = 0;
    double peak_flow_rate = 0;
    if (!query(pos, "GetDeliveryByOrdinal", GetDeliveryByOrdinal(ordinal, &id))) continue;
    if (!query(pos, "GetDeliveryPropertiesEx4",
               GetDeliveryPropertiesEx4(id, &hose_id, &state, &type, &volume, &price_level, &price, &value,
                                        &volume2, &completed_at, &locked_by, &reserved_by, &attendant_id, &age,
                                        &cleared_at, &old_volume, &old_volume2, &old_value, &new_volume,
                                        &new_volume2, &new_value, &tag, &duration, &card_client_id,
                                        &peak_flow_rate)))
      continue;
    if (state == POMRA_DELIVERY_STATE_COMPLETED && (locked_by == NOBODY || locked_by == EXAMPLE_CLIENT_ID))
      settle(pos, id, type);
  }
}

/* ---- Events ---------------------------------------------------------------- */

/* A customer waits at a pump: authorise it, once. */
static void on_pump_event(struct pos* pos) {
  int32_t pump_id = 0, pump_number = 0, reserved_by = 0, hose_id = 0, hose_number = 0, hose_physical = 0;
  int32_t grade_id = 0, grade_number = 0, physical_number = 0, port_id = 0, attendant_id = 0;
  int32_t attendant_number = 0, card_client_id = 0, card_client_number = 0;
  int16_t state = 0, reserved_for = 0, price_level = 0, stack_size = 0, side = 0, address = 0;
  int16_t price_level1 = 0, price_level2 = 0, pump_type = 0, auth_mode = 0, stack_mode = 0;
  int16_t prepay_allowed = 0, preauth_allowed = 0, price_format = 0, value_format = 0, volume_format = 0;
  int64_t tag = 0, attendant_tag = 0, card_client_tag = 0;
  double price = 0, volume = 0, value = 0, flow_rate = 0, peak_flow_rate = 0;
  BSTR grade_name = NULL, short_grade_name = NULL, pump_name = NULL, attendant_name = NULL,
       card_client_name = NULL;
  int32_t result = GetNextPumpEventEx3(
      &pump_id, &pump_number, &state, &reserved_for, &reserved_by, &hose_id, &hose_number, &hose_physical,
      &grade_id, &grade_number, &grade_name, &short_grade_name, &price_level, &price, &volume, &value,
      &stack_size, &pump_name, &physical_number, &side, &address, &price_level1, &price_level2, &pump_type,
      &port_id, &auth_mode, &stack_mode, &prepay_allowed, &preauth_allowed, &price_format, &value_format,
      &volume_format, &tag, &attendant_id, &attendant_number, &attendant_name, &attendant_tag,
      &card_client_id, &card_client_number, &card_client_name, &card_client_tag, &flow_rate, &peak_flow_rate);
  char what[64];
  if (!query(pos, "GetNextPumpEventEx3", result)) return;
  if (state != POMRA_PUMP_STATE_CALL && state != POMRA_PUMP_STATE_WAITING_AUTHORISATION) {
    forget_asked(pos, pump_id);
  } else if (index_of(pos->asked, pos->asked_count, pump_id) < 0 && pos->asked_count < MAX_PUMPS) {
    pos->asked[pos->asked_count++] = pump_id;
    snprintf(what, sizeof what, "authorise pump %ld", (long)pump_number);
    command(pos, what, Authorise(pump_id));
  }
  SysFreeString(grade_name);
  SysFreeString(short_grade_name);
  SysFreeString(pump_name);
  SysFreeString(attendant_name);
  SysFreeString(card_client_name);
}

static void on_delivery_event(struct pos* pos) {
  int32_t delivery_id = 0, hose_id = 0, hose_number = 0, hose_physical = 0, pump_id = 0, pump_number = 0;
  int32_t tank_id = 0, tank_number = 0, grade_id = 0, grade_number = 0, locked_by = 0, reserved_by = 0;
  int32_t attendant_id = 0, age = 0, duration = 0, attendant_number = 0, card_client_id = 0;
  int32_t card_client_number = 0;
  int16_t state = 0, type = 0, price_level = 0;
  int64_t tag = 0, attendant_tag = 0, card_client_tag = 0;
  double volume = 0, price = 0, value = 0, volume2 = 0, completed_at = 0, cleared_at = 0;
  double old_volume = 0, old_volume2 = 0, old_value = 0, new_volume = 0, new_volume2 = 0, new_value = 0;
  double peak_flow_rate = 0;
  BSTR pump_name = NULL, tank_name = NULL, grade_name = NULL, grade_short_name = NULL, grade_code = NULL,
       attendant_name = NULL, card_client_name = NULL;
  int32_t result = GetNextDeliveryEventEx4(
      &delivery_id, &hose_id, &hose_number, &hose_physical, &pump_id, &pump_number, &pump_name, &tank_id,
      &tank_number, &tank_name, &grade_id, &grade_number, &grade_name, &grade_short_name, &grade_code, &state,
      &type, &volume, &price_level, &price, &value, &volume2, &completed_at, &locked_by, &reserved_by,
      &attendant_id, &age, &cleared_at, &old_volume, &old_volume2, &old_value, &new_volume, &new_volume2,
      &new_value, &tag, &duration, &attendant_number, &attendant_name, &attendant_tag, &card_client_id,
      &card_client_number, &card_client_name, &card_client_tag, &peak_flow_rate);
  if (query(pos, "GetNextDeliveryEventEx4", result) && state == POMRA_DELIVERY_STATE_COMPLETED)
    settle(pos, delivery_id, type);
  SysFreeString(pump_name);
  SysFreeString(tank_name);
  SysFreeString(grade_name);
  SysFreeString(grade_short_name);
  SysFreeString(grade_code);
  SysFreeString(attendant_name);
  SysFreeString(card_client_name);
}

/* A card read authorises its pump for its tag, with no limit; the read is then deleted. */
static void on_card_read_event(struct pos* pos) {
  int32_t read_id = 0, number = 0, pump_id = 0, parent_id = 0;
  int16_t card_type = 0;
  int64_t tag = 0;
  double read_at = 0;
  BSTR name = NULL;
  char what[96];
  int32_t result = GetNextCardReadEvent(&read_id, &number, &name, &pump_id, &card_type, &parent_id, &tag, &read_at);
  SysFreeString(name);
  if (!query(pos, "GetNextCardReadEvent", result)) return;
  snprintf(what, sizeof what, "tag %lld at pump ID %ld", (long long)tag, (long)pump_id);
  command(pos, what, TagAuthorise(pump_id, tag, POMRA_LIMIT_NONE, 0.0, 255, 1));
  if (pos->gone) return;
  snprintf(what, sizeof what, "delete card read %ld", (long)read_id);
  command(pos, what, DeleteCardRead(read_id));
}

static void on_server_event(struct pos* pos) {
  int32_t event_id = 0;
  BSTR text = NULL;
  if (query(pos, "GetNextServerEvent", GetNextServerEvent(&event_id, &text))) {
    printf("server notice %ld: ", (long)event_id);
    print_text(text);
    putchar('\n');
  }
  SysFreeString(text);
}

/* Reads what the events connection holds and works through the queue: every
 * kind this program does not act on is discarded. */
static void handle_events(struct pos* pos) {
  int16_t type = 0;
  int32_t result = ProcessEvents();
  /* A full queue only means that more events wait in the connection. */
  if (result != POMRA_EVENT_QUEUE_FULL && !query(pos, "ProcessEvents", result)) return;
  while (!pos->gone && !stop_requested) {
    if (!query(pos, "GetNextEventType", GetNextEventType(&type)) || type == 0) return;
    switch (type) {
      case POMRA_EVENT_PUMP:
        on_pump_event(pos);
        break;
      case POMRA_EVENT_DELIVERY:
        on_delivery_event(pos);
        break;
      case POMRA_EVENT_CARD_READ:
        on_card_read_event(pos);
        break;
      case POMRA_EVENT_SERVER:
        on_server_event(pos);
        break;
      default:
        query(pos, "DiscardNextEvent", DiscardNextEvent());
        break;
    }
  }
}

/* ---- The connection ---------------------------------------------------------- */

/* Logs on again every second until it works or a signal comes. */
static void logon(struct pos* pos) {
  char what[320];
  snprintf(what, sizeof what, "logon to %s:%ld (events %ld)", pos->host_name, pos->call_port, pos->events_port);
  while (!stop_requested) {
    /* The events connection comes only with the events client type. The last
     * three parameters (a window to notify) are not used on this platform. */
    if (command(pos, what,
                ClientLogonEx(EXAMPLE_CLIENT_ID, POMRA_CLIENT_TYPE_EVENTS, pos->host, (uint16_t)pos->call_port,
                              (uint16_t)pos->events_port, CALL_TIMEOUT_MS, 0, 0, 0)) == POMRA_OK) {
      pos->gone = 0;
      pos->asked_count = 0; /* the pumps' states come afresh */
      pos->next_listing = 0;
      return;
    }
    pause_ms(LOGON_PAUSE_MS);
  }
}

static void logoff(struct pos* pos) {
  command(pos, "logoff", ClientLogoff());
}

static void serve(struct pos* pos) {
  logon(pos);
  while (!stop_requested && !(pos->sales_wanted > 0 && pos->sales >= pos->sales_wanted)) {
    handle_events(pos);
    if (!pos->gone && seconds_now() >= pos->next_listing) {
      list_deliveries(pos);
      pos->next_listing = seconds_now() + LISTING_INTERVAL_S;
    }
    if (pos->gone) {
      logoff(pos);
      logon(pos);
      continue;
    }
    pause_ms(LOOP_PAUSE_MS);
  }
  logoff(pos);
}

/* ---- The program ----------------------------------------------------------- */

static int usage(const char* program) {
  fprintf(stderr, "usage: %s [host [call-port [events-port [sales]]]]\n", program);
  return 2;
}

/* The argument at index, else the environment variable; NULL when neither is given. */
static const char* setting(int argc, char** argv, int index, const char* variable) {
  const char* value = index < argc ? argv[index] : getenv(variable);
  return value != NULL && value[0] != '\0' ? value : NULL;
}

static long port_setting(int argc, char** argv, int index, const char* variable, long fallback) {
  const char* value = setting(argc, argv, index, variable);
  return value != NULL ? number_argument(value, 1, 65535) : fallback;
}

int main(int argc, char** argv) {
  static struct pos pos;
  BSTR version = NULL;
  int32_t result;

  /* Each line shows as it happens, also when the output goes to a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 5) return usage(argv[0]);
  pos.host_name = setting(argc, argv, 1, "POMRA_HOST");
  if (pos.host_name == NULL) pos.host_name = "127.0.0.1";
  pos.call_port = port_setting(argc, argv, 2, "POMRA_CALL_PORT", POMRA_DEFAULT_CALL_PORT);
  pos.events_port = port_setting(argc, argv, 3, "POMRA_EVENTS_PORT", POMRA_DEFAULT_EVENTS_PORT);
  pos.sales_wanted = argc > 4 ? number_argument(argv[4], 1, 1000000000L) : 0;
  if (pos.call_port < 0 || pos.events_port < 0 || pos.sales_wanted < 0) return usage(argv[0]);
  pos.host = ascii_text(pos.host_name);
  if (pos.host == NULL) {
    fprintf(stderr, "%s: the host must be an ASCII name or address of at most 255 characters\n", argv[0]);
    return 2;
  }

  result = DllVersion(&version);
  if (result != POMRA_OK) {
    print_error("library version", result);
    SysFreeString(pos.host);
    return 1;
  }
  printf("library version: ");
  print_text(version);
  putchar('\n');
  SysFreeString(version);

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  serve(&pos);
  SysFreeString(pos.host);
  return 0;
}
