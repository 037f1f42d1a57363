// Field tables and rows of the variants with indices 63 to 125.
#include "runtime/operations/operation_table.h"

namespace lanternwick::opjson {

LW_EXPAND_VARIANT_PART_(LW_OPERATION_VARIANTS_PROJECTS, kProjectVariants, 63)

}  // namespace lanternwick::opjson
