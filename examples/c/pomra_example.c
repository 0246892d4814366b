/*
 * pomra_example: a station program in C on the Pomra client library.
 *
 * Logs on to a forecourt controller as an events client, counts the pumps,
 * authorises the first one, then reads the controller's events until the
 * delivery at that pump completes: someone lifts a nozzle, takes fuel and
 * hangs it up again (at the pump, in pomra-server's panel, or through its
 * control methods). It then locks and clears that delivery and logs off,
 * printing every step on the way.
 *
 *   pomra_example [host [call-port [events-port [wait-seconds]]]]
 *
 * The host defaults to 127.0.0.1, the ports to the controller's defaults
 * (5123 and 5124) and the wait for the delivery to 120 seconds. Exit status:
 * 0 when every step succeeded, 1 when one failed, 2 for a bad command line.
 *
 * Build it with the Makefile beside it: make (it asks pkg-config for the
 * compiler and linker flags of pomra-client).
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <pomra_client.h>

/* Our ClientID: unique among the programs logged on to the controller. */
#define EXAMPLE_CLIENT_ID 4711
#define CALL_TIMEOUT_MS 10000
#define DEFAULT_WAIT_SECONDS 120
/* How long to rest between two looks at the events connection. */
#define POLL_INTERVAL_MS 100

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

/* Prints "step: error N: <the library's explanation>" when a step failed, and
 * says whether it succeeded. */
static int succeeded(const char* step, int32_t result) {
  BSTR explanation = NULL;
  if (result == POMRA_OK) return 1;
  ResultString(&explanation, result);
  printf("%s: error %ld: ", step, (long)result);
  print_text(explanation);
  putchar('\n');
  SysFreeString(explanation);
  return 0;
}

/* The same, with "step: ok" printed on success. */
static int report(const char* step, int32_t result) {
  if (!succeeded(step, result)) return 0;
  printf("%s: ok\n", step);
  return 1;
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

static void rest(void) {
  struct timespec pause;
  pause.tv_sec = 0;
  pause.tv_nsec = POLL_INTERVAL_MS * 1000000L;
  nanosleep(&pause, NULL);
}

/* ---- Events ---------------------------------------------------------------- */

/* What the wait for the delivery found so far. */
struct delivery_wait {
  int32_t pump_id;
  int completed;
  int32_t delivery_id;
  int16_t delivery_type;
};

/* Takes the pump event at the head of the queue and prints it when it
 * concerns our pump. */
static int read_pump_event(const struct delivery_wait* wait) {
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
  int ok = succeeded("read pump event", result);
  if (ok && pump_id == wait->pump_id) {
    printf("  pump %ld (", (long)pump_number);
    print_text(pump_name);
    printf("): state %d, hose %ld, %.3f L so far, %d on its stack\n", (int)state, (long)hose_number, volume,
           (int)stack_size);
  }
  SysFreeString(grade_name);
  SysFreeString(short_grade_name);
  SysFreeString(pump_name);
  SysFreeString(attendant_name);
  SysFreeString(card_client_name);
  return ok;
}

/* Takes the delivery event at the head of the queue; a completed delivery at
 * our pump ends the wait. */
static int read_delivery_event(struct delivery_wait* wait) {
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
  int ok = succeeded("read delivery event", result);
  if (ok) {
    printf("  delivery %ld at pump %ld (", (long)delivery_id, (long)pump_number);
    print_text(pump_name);
    printf("): state %d, type %d, %.3f L of ", (int)state, (int)type, volume);
    print_text(grade_name);
    printf(" at %.3f, value %.2f\n", price, value);
    if (pump_id == wait->pump_id && state == POMRA_DELIVERY_STATE_COMPLETED && !wait->completed) {
      wait->completed = 1;
      wait->delivery_id = delivery_id;
      wait->delivery_type = type;
    }
  }
  SysFreeString(pump_name);
  SysFreeString(tank_name);
  SysFreeString(grade_name);
  SysFreeString(grade_short_name);
  SysFreeString(grade_code);
  SysFreeString(attendant_name);
  SysFreeString(card_client_name);
  return ok;
}

/* Reads what the events connection holds and works through the queue: the
 * kinds this program reads are fetched, every other kind is discarded. */
static int drain_events(struct delivery_wait* wait) {
  int16_t type = 0;
  int32_t result = ProcessEvents();
  /* A full queue only means that more events wait in the connection: drain
   * the queue and they come next time. */
  if (result != POMRA_EVENT_QUEUE_FULL && !succeeded("process events", result)) return 0;
  for (;;) {
    if (!succeeded("next event type", GetNextEventType(&type))) return 0;
    switch (type) {
      case 0: /* the queue is empty */
        return 1;
      case POMRA_EVENT_PUMP:
        if (!read_pump_event(wait)) return 0;
        break;
      case POMRA_EVENT_DELIVERY:
        if (!read_delivery_event(wait)) return 0;
        break;
      default:
        printf("  event of type %d skipped\n", (int)type);
        if (!succeeded("discard event", DiscardNextEvent())) return 0;
        break;
    }
  }
}

/* Waits, reading events, until a delivery at the pump completes or the time
 * is up. */
static int wait_for_delivery(struct delivery_wait* wait, long seconds) {
  const double deadline = seconds_now() + (double)seconds;
  while (!wait->completed) {
    if (!drain_events(wait)) return 0;
    if (wait->completed) break;
    if (seconds_now() >= deadline) {
      printf("no delivery completed at pump ID %ld within %ld s\n", (long)wait->pump_id, seconds);
      return 0;
    }
    rest();
  }
  printf("delivery %ld completed at pump ID %ld\n", (long)wait->delivery_id, (long)wait->pump_id);
  return 1;
}

/* ---- The program ----------------------------------------------------------- */

static int usage(const char* program) {
  fprintf(stderr, "usage: %s [host [call-port [events-port [wait-seconds]]]]\n", program);
  return 2;
}

/* Everything after the logon; the caller logs off whatever happens here. */
static int serve(long wait_seconds) {
  struct delivery_wait wait = {0, 0, 0, 0};
  int32_t pumps = 0;
  char step[64];

  if (!report("count pumps", GetPumpsCount(&pumps))) return 0;
  printf("pumps: %ld\n", (long)pumps);
  if (pumps < 1) return 0;
  /* Ordinals count from 1. */
  if (!report("first pump", GetPumpByOrdinal(1, &wait.pump_id))) return 0;
  printf("first pump: ID %ld\n", (long)wait.pump_id);

  /* Events that came before the authorisation are not about it. */
  if (!drain_events(&wait)) return 0;
  wait.completed = 0;

  snprintf(step, sizeof step, "authorise pump ID %ld", (long)wait.pump_id);
  if (!report(step, Authorise(wait.pump_id))) return 0;
  printf("waiting up to %ld s for a delivery at pump ID %ld: lift a nozzle, take fuel, hang up\n",
         wait_seconds, (long)wait.pump_id);
  if (!wait_for_delivery(&wait, wait_seconds)) return 0;

  snprintf(step, sizeof step, "lock delivery %ld", (long)wait.delivery_id);
  if (!report(step, LockDelivery(wait.delivery_id))) return 0;
  snprintf(step, sizeof step, "clear delivery %ld", (long)wait.delivery_id);
  if (!report(step, ClearDelivery(wait.delivery_id, wait.delivery_type))) return 0;
  /* What the clear set off (the pump's stack shrinks). */
  return drain_events(&wait);
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  long call_port = argc > 2 ? number_argument(argv[2], 1, 65535) : POMRA_DEFAULT_CALL_PORT;
  long events_port = argc > 3 ? number_argument(argv[3], 1, 65535) : POMRA_DEFAULT_EVENTS_PORT;
  long wait_seconds = argc > 4 ? number_argument(argv[4], 1, 86400) : DEFAULT_WAIT_SECONDS;
  BSTR server_name;
  BSTR version = NULL;
  int32_t result;
  int ok;

  /* Each step shows as it happens, also when the output goes to a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 5 || call_port < 0 || events_port < 0 || wait_seconds < 0) return usage(argv[0]);
  server_name = ascii_text(host);
  if (server_name == NULL) {
    fprintf(stderr, "%s: the host must be an ASCII name or address of at most 255 characters\n", argv[0]);
    return 2;
  }

  if (!report("library version", DllVersion(&version))) {
    SysFreeString(server_name);
    return 1;
  }
  printf("library version: ");
  print_text(version);
  putchar('\n');
  SysFreeString(version);

  printf("logging on to %s, calls on port %ld, events on port %ld\n", host, call_port, events_port);
  /* The events connection comes only with the events client type. The last
   * three parameters (a window to notify) are not used on this platform. */
  result = ClientLogonEx(EXAMPLE_CLIENT_ID, POMRA_CLIENT_TYPE_EVENTS, server_name, (uint16_t)call_port,
                         (uint16_t)events_port, CALL_TIMEOUT_MS, 0, 0, 0);
  SysFreeString(server_name);
  if (!report("logon", result)) return 1;

  ok = serve(wait_seconds);
  ok = report("logoff", ClientLogoff()) && ok;
  return ok ? 0 : 1;
}
