// The demo's words for each pump state, by state number, as its status lines
// write them (Latin-1); the forecourt panel shows the same words.
#pragma once

#include <array>

#include "pomra_codes.h"

namespace pomra {

inline constexpr std::array<const char*, PumpState::LastState + 1> kPumpStateWords = {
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

}  // namespace pomra
