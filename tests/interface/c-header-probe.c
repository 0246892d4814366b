/* Compiled as strict C99 against the generated header: it must declare every
 * entry point, and its text functions must build without a warning. */
#include "pomra_client.h"

int pomra_probe(void) {
  static const OLECHAR word[] = {'o', 'k', 0};
  BSTR text = SysAllocStringLen(word, 2);
  uint32_t length = SysStringLen(text);
  SysFreeString(text);
  return (int)length + POMRA_OK + POMRA_EVENT_PUMP;
}
