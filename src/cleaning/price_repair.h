#pragma once
// Cleaning records: prices at the wrong scale, zero fields of index records.
// This file: prices at the wrong scale.

#include <string_view>

#include "state/run_state.h"
#include "text/text80.h"

struct ReferenceScale {
  const char* symbol;  // two characters, a one-letter symbol with its blank
  double threshold;
};
extern const ReferenceScale ReferenceScaleTable[18];

// 1-based start of the nth occurrence of pattern (overlaps counted); the last
// one found when there are fewer, 0 when there is none.
int NthPosition(std::string_view pattern, std::string_view text, int n);
// The reference close times 100 for the symbols quoted at a smaller scale.
double NormaliseReferenceClose(const RunState& state, double close);

// A reference record's close at the scale the comparison uses, read once for
// all the records measured against it. An empty reference holds none: each
// record is then measured against itself.
struct PriceReference {
  bool ownClose = true;
  double close = 0;
};
// REQUIRES: state.currentSymbol is the symbol of the records to be repaired.
PriceReference ReadPriceReference(const RunState& state, const Text80& reference);

// How a record's close stands against the reference's, and what the repair
// makes of it. Both closes are positive when either test holds.
struct ScaleFinding {
  double factor = 1;        // 100, 0.01, or 1
  bool tenfoldOff = false;  // more than ten times above or below the reference
  double recordClose = 0;   // the two closes as they were compared
  double referenceClose = 0;
  // Its repaired form would be longer than a record may be: it stands.
  bool wouldNotFit = false;
  // Off by more than tenfold yet no hundredfold slip: the record stands.
  bool LeftAsItIs() const { return tenfoldOff && factor == 1; }
};

// The record measured against the reference; 1 and not off when either close
// shows no scale.
ScaleFinding MeasureScale(const RunState& state, const Text80& record, const PriceReference& reference);

// The record with its four prices written with four decimals, multiplied by
// 100 or 0.01 when its close is a hundredfold slip below or above the
// reference's (within a factor of the square root of ten of it once
// rescaled); writes one progress dot. A record whose repaired form would be
// longer than 80 characters is given back as it is (the cut would lose its
// last fields), with finding->wouldNotFit set. finding, when given, receives
// what the record was measured as.
Text80 RepairPrices(const RunState& state, const Text80& record, const PriceReference& reference,
                    ScaleFinding* finding = nullptr);
Text80 RepairPrices(const RunState& state, const Text80& record, const Text80& reference);
