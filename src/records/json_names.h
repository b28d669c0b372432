#pragma once

#include "canonical/canonical.h"
#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "canonical/json_writer.h"

// The JSON reader's and writer's names as every record uses them.
namespace quor::records {

using canonical::append_json_string;
using canonical::append_json_value;
using canonical::Json;
using canonical::JsonError;
using canonical::JsonErrorKind;
using canonical::JsonReader;
using canonical::JsonResult;
using canonical::PathStep;
using canonical::sha256_digest_text;
using canonical::to_compact_json;

}  // namespace quor::records
