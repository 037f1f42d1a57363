// Field tables and rows of the variants with indices 126 to 188.
#include "runtime/operations/operation_table.h"

namespace lanternwick::opjson {

LW_EXPAND_VARIANT_PART_(LW_OPERATION_VARIANTS_AGENTS, kAgentVariants, 126)

}  // namespace lanternwick::opjson
