// One-shot failures that tests arm for the platform's registrations and
// user copies.
#pragma once

namespace host::detail {

enum class fault { proc_create, nf_register, user_copy };

// True once after the fault was armed, then false until it is armed again.
bool fault_take(fault f);
void faults_clear();

}  // namespace host::detail
