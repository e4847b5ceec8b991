// `velmarik merge` and `velmarik slurm`: joining the parts of a sharded run,
// and submitting the shards and their merge to a Slurm cluster.
#pragma once
#include <string>
#include <vector>

namespace vmcli {

// velmarik merge PROG --shards K [--keep-parts] [--no-listing]
int merge_command(const std::vector<std::string>& args, const std::string& catalog);

// velmarik slurm PROG --shards K [--partition P --time T --mem M --cpus C]
//                [--dry-run] [run options...]
int slurm_command(const std::vector<std::string>& args);

// Splits "--name=value" into name and value; the value of "--name value" is
// the next argument. Throws std::runtime_error when a value is missing.
std::string option_value(const std::vector<std::string>& args, size_t* i, std::string* name);

}  // namespace vmcli
