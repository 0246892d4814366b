// Exact units of the forecourt model.
//
// Volumes are whole millilitres, money whole centavos and prices whole
// thousandths of a real per litre (5,499 R$/L is 5499), all in 64-bit integers,
// so that meter totals and tank volumes add up exactly. Only the wire turns
// them into litres and reais.
#pragma once

#include <cmath>
#include <cstdint>

namespace pomra::server {

using Millilitres = int64_t;
using Centavos = int64_t;
using PriceMilli = int64_t;  // thousandths of a real per litre

// The value of a volume at a price, rounded half up to the centavo.
inline Centavos valueOf(Millilitres volume, PriceMilli price) {
  // volume/1000 L * price/1000 R$/L = volume*price/1e6 R$ = volume*price/1e4 centavos
  return (volume * price + 5000) / 10000;
}

// The volume that a sum of money buys at a price, rounded half up to the millilitre.
inline Millilitres volumeFor(Centavos value, PriceMilli price) {
  return (value * 10000 + price / 2) / price;
}

inline double litres(Millilitres v) { return static_cast<double>(v) / 1000.0; }
inline double reais(Centavos v) { return static_cast<double>(v) / 100.0; }
inline double pricePerLitre(PriceMilli p) { return static_cast<double>(p) / 1000.0; }

inline int64_t roundScaled(double value, double scale) { return static_cast<int64_t>(std::llround(value * scale)); }

}  // namespace pomra::server
