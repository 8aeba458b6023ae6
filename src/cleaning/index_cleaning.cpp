/*
 * Copies a record's comma-separated fields one at a time, leaving out those that read as 0.
 */
#include "cleaning/index_cleaning.h"

#include "text/numbers.h"

Text80 DropZeroFields(const Text80& record) {
  Text80 result;
  Text80 remaining = record;
  do {
    int comma = remaining.Pos(",");
    int n = comma != 0 ? comma - 1 : remaining.Length();
    Text80 field = remaining.Copy(1, n);
    if (ReadNumber(field.View()) != 0) {
      result.Append(field.View());
      result.Append(',');
    }
    // Counting the comma in shortens the text even when the field is empty, so the loop ends.
    remaining.Delete(1, n + 1);
  } while (!remaining.Empty());
  if (result.At(result.Length()) == ',') result.Delete(result.Length(), 1);
  return result;
}
