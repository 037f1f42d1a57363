// Field tables and rows of the variants with indices 0 to 62.
#include "runtime/operations/operation_table.h"

namespace lanternwick::opjson {

LW_EXPAND_VARIANT_PART_(LW_OPERATION_VARIANTS_ACCOUNTS, kAccountVariants, 0)

}  // namespace lanternwick::opjson
