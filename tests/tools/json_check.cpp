#include "json_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "run_program.h"

namespace json_check {

bool valid_json_lines(const std::string& text, bool whole) {
    const std::string path = run_program::temp_file("json_check_input", text);
    const std::string script = whole ? "import json,sys; json.load(sys.stdin)"
                                     : "import json,sys; [json.loads(l) for l in sys.stdin if l.strip()]";
    const std::string cmd = "python3 -c '" + script + "' < '" + path + "'";
    int rc = std::system(cmd.c_str());
    std::remove(path.c_str());
    return rc == 0;
}

}  // namespace json_check
