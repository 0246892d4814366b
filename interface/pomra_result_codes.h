// The result codes of the Pomra client library, listed once. The library
// returns them, ResultString explains them, and the server puts the ones it
// decides into its JSON-RPC error replies ("error": {"code": N, ...}).
//
// Include after defining POMRA_RESULT(Code, Name, Text); the list undefines it.
// Texts are UTF-8 and are handed to the demo as they stand.

#ifndef POMRA_RESULT
#error "define POMRA_RESULT(Code, Name, Text) before including this list"
#endif

POMRA_RESULT(0, Ok, "Sucesso")
POMRA_RESULT(1, NotConnected, "Cliente não conectado ao servidor")
POMRA_RESULT(2, NotSupported, "Operação não suportada por esta biblioteca")
POMRA_RESULT(3, ConnectFailed, "Não foi possível conectar ao servidor")
POMRA_RESULT(4, Timeout, "O servidor não respondeu dentro do tempo limite")
POMRA_RESULT(5, ConnectionLost, "A conexão com o servidor foi perdida")
POMRA_RESULT(6, BadReply, "Resposta inválida do servidor")
POMRA_RESULT(7, AlreadyConnected, "Cliente já conectado")
POMRA_RESULT(8, LogonRefused, "Logon recusado: identificador de cliente já conectado")
POMRA_RESULT(9, InvalidParameter, "Parâmetro inválido")
POMRA_RESULT(10, NotFound, "Objeto não encontrado")
POMRA_RESULT(11, InvalidPumpState, "Comando inválido no estado atual da bomba")
POMRA_RESULT(12, LockedByOtherClient, "Abastecimento travado por outro cliente")
POMRA_RESULT(13, NotLockedByClient, "Abastecimento não está travado por este cliente")
POMRA_RESULT(14, DeliveryNotComplete, "Abastecimento ainda não terminou")
POMRA_RESULT(15, WrongDeliveryType, "Tipo de abastecimento não confere")
POMRA_RESULT(16, EventQueueEmpty, "Fila de eventos vazia")
POMRA_RESULT(17, WrongEventType, "O evento no início da fila é de outro tipo")
POMRA_RESULT(18, CallRefused, "O servidor recusou a chamada")
POMRA_RESULT(19, InvalidAddress, "Endereço do servidor inválido")
POMRA_RESULT(20, InternalError, "Erro interno da biblioteca")
POMRA_RESULT(21, PumpOffline, "Bomba não responde")
POMRA_RESULT(22, CardRefused, "Cartão recusado: bloqueado, fora do turno ou desconhecido")
POMRA_RESULT(23, EventQueueFull, "Fila de eventos cheia: os demais eventos aguardam na conexão")

#undef POMRA_RESULT
