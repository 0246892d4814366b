// The message log as the subsystems see it, and the check of library results.
#pragma once

#include <cstdint>

#include <QString>

class TPomraClient;

class MessageLog {
 public:
  virtual ~MessageLog() = default;
  // Appends one line to the operator's log.
  virtual void AddMessage(const QString& text) = 0;
};

// True when `res` is 0. Otherwise writes the error line
// "        *** Error: (" + res + ") " + the text of ResultString, and returns false.
bool GoodResult(TPomraClient& lib, MessageLog& log, int32_t res);

// The error line for a result code and its explanation.
QString errorLine(int32_t res, const QString& explanation);
