/*
 * Hands both kinds of record on to the functions of outcome.h, which update the sync settings.
 */
#include "common/sync/recording.h"

#include "qel/sync/outcome.h"

namespace qel {

void record_outcome_to(const RecordTarget& /*target*/, const GitResult& result) {
  record_outcome(result);
}

void record_recovered_abort_to(const RecordTarget& /*target*/) {
  record_recovered_abort();
}

}  // namespace qel
