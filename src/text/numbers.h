#pragma once
// Texts and numbers that every layer shares.
// This file: reading and writing numbers.

#include <string>
#include <string_view>

// The one number reading of the program: leading blanks skipped, then
// [+-]? digits [. digits] [(E|e) [+-]? digits] filling the whole rest, with
// digits on at least one side of the point; anything else, and a value
// outside the range of double, reads as 0.
double ReadNumber(std::string_view text);

// Fixed point with four decimals; "-0.0000" is written "0.0000".
std::string FourDecimals(double value);
