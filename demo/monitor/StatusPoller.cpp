#include "StatusPoller.h"

#include <algorithm>
#include <array>

#include "BStr.h"

QString pumpStateText(int state) {
  static const std::array<const char*, 19> kTexts = {
      "estado invalido.",
      "nao instalada.",
      "Bomba nao responde.",
      "em espera (desocupada).",
      "troca de preco.",
      "Bomba Autorizada",
      "esperando autorizacao.",
      "abastecimeneto iniciando.",
      "abastecendo.",
      "parada temporaria (no meio de uma abastecimento) (STOP).",
      "abastecimento finalizando (fluxo de produto diminuindo).",
      "abastecimento finalizado (parou de sair combustivel).",
      "abastecimento excedeu tempo maximo.",
      "bico fora do guarda-bico (CALL).",
      "prazo de pre-determinacao esgotado.",
      "abastecimento terminado (EOT)",
      "Erro (resposta de erro da bomba).",
      "PomraID nao responde.",
      "Ultimo estado da bomba?",
  };
  if (state >= 0 && state < static_cast<int>(kTexts.size())) return QString::fromLatin1(kTexts[state]);
  return QStringLiteral("estado desconhecido = ") + QString::number(state);
}

namespace pomra::monitor {

QStringList scanPumpStatuses(int32_t pumpCount, const QString& states, const QString& currentHoses,
                             const QString& deliveriesCount, QString& lastStatus) {
  QStringList lines;
  if (pumpCount <= 0) return lines;
  const qsizetype positions = std::min({static_cast<qsizetype>(pumpCount), lastStatus.size(), states.size(),
                                        currentHoses.size(), deliveriesCount.size()});
  for (qsizetype at = 0; at < positions; ++at) {
    const char16_t stateCode = states[at].unicode();
    if (lastStatus[at].unicode() == stateCode) continue;
    const int state = (static_cast<int>(stateCode) - 48) & 0xFF;
    const int32_t hose = static_cast<int32_t>(currentHoses[at].unicode()) - 48;
    const int32_t pending = static_cast<int32_t>(deliveriesCount[at].unicode()) - 48;
    lines.append(QStringLiteral("Bomba ") + QString::number(at + 1) + QStringLiteral(", Bico ") +
                 QString::number(hose) + QStringLiteral(", Pendentes ") + QString::number(pending) +
                 QStringLiteral(", Status: ") + pumpStateText(state));
    lastStatus[at] = states[at];
  }
  return lines;
}

}  // namespace pomra::monitor

void PollPumpStatuses(TPomraClient& lib, MessageLog& log, QString& lastStatus) {
  // Without a bound library no slot may be called.
  if (!lib.IsLoaded()) return;
  int32_t pumpCount = 0;
  if (!GoodResult(lib, log, lib.GetPumpsCount(&pumpCount))) return;
  // The three texts are released when the scan ends, on every path.
  BStr states, currentHoses, deliveriesCount;
  if (!GoodResult(lib, log, lib.GetAllPumpStatuses(states.out(), currentHoses.out(), deliveriesCount.out()))) return;
  if (pumpCount <= 0) return;
  const QStringList lines = pomra::monitor::scanPumpStatuses(pumpCount, states.toQString(), currentHoses.toQString(),
                                                             deliveriesCount.toQString(), lastStatus);
  for (const QString& line : lines) log.AddMessage(line);
}
