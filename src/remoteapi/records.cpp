/*
 * Decodes parsed JSON answers of the sync API into the records of records.h. Each public decoder
 * chains one Fields builder over the object, one call per member, and ends with Done, which
 * returns the first error met. Once an error is set, every later member lookup is skipped, so the
 * message names the first bad member. Lists go through DecodeList. Nested values go through
 * Nested, which hands the sub-decoder null for an absent member so that it yields an empty record
 * or list.
 */
#include "remoteapi/records.h"

#include <fmt/format.h>

#include <limits>

#include "base/timefmt.h"

namespace tarvel::remoteapi {

namespace {

using nlohmann::json;

// Reads the members of one JSON object into a record, keeping the first
// error. A null value decodes as an empty record.
class Fields {
 public:
  // A value that is neither object nor null is an error at once and leaves object_ null, so every
  // member call after it does nothing.
  Fields(const json& value, const char* record) : record_(record) {
    if (value.is_object()) {
      object_ = &value;
    } else if (!value.is_null()) {
      error_ = fmt::format("json: cannot unmarshal {} into {}", value.type_name(), record);
    }
  }

  Fields& Int(const char* key, int64_t& out) {
    if (const json* v = Member(key)) {
      // Integers above the int64 maximum are stored as unsigned and are rejected rather than
      // converted. For example, 18446744073709551615 fails while 9007199254740993 passes, and a
      // float such as 1.5 fails is_number_integer.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() &&
            v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        out = v->get<int64_t>();
      } else {
        Mismatch(*v, key, "int64");
      }
    }
    return *this;
  }

  Fields& Int(const char* key, std::optional<int64_t>& out) {
    // The optional is engaged only when the member is present and not null, so an absent or null
    // parent_id stays nullopt. The inner call then either fills the engaged value or records the
    // error.
    if (object_ != nullptr && Member(key) != nullptr) Int(key, out.emplace());
    return *this;
  }

  Fields& String(const char* key, std::string& out) {
    if (const json* v = Member(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Mismatch(*v, key, "string");
      }
    }
    return *this;
  }

  Fields& String(const char* key, std::optional<std::string>& out) {
    if (object_ != nullptr && Member(key) != nullptr) String(key, out.emplace());
    return *this;
  }

  Fields& Bool(const char* key, bool& out) {
    if (const json* v = Member(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Mismatch(*v, key, "bool");
      }
    }
    return *this;
  }

  Fields& Time(const char* key, std::optional<base::TimePoint>& out) {
    if (const json* v = Member(key)) {
      if (!v->is_string()) {
        Mismatch(*v, key, "time");
      } else if (auto t = base::ParseRFC3339(v->get_ref<const std::string&>()); t) {
        out = *t;
      } else {
        error_ = "json: " + t.error().Message();
      }
    }
    return *this;
  }

  // The member `key` decoded by `decode` (which sees null when it is absent).
  template <typename T, typename Decode>
  Fields& Nested(const char* key, T& out, Decode decode) {
    // This check is needed in addition to the one in Member. The decoder still runs, on null, for
    // an absent member and would otherwise overwrite an earlier error.
    if (!error_.empty()) return *this;
    const json* v = Member(key);
    auto r = decode(v != nullptr ? *v : json());
    if (r) {
      out = std::move(*r);
    } else {
      // The sub-decoder's message already starts with json: and is kept whole, without the outer
      // record's name.
      error_ = r.error().Message();
    }
    return *this;
  }

  base::Status Done() const {
    if (!error_.empty()) return base::Fail(error_);
    return {};
  }

 private:
  // The member when it is present, not null, and no error came before.
  const json* Member(const char* key) const {
    if (object_ == nullptr || !error_.empty()) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  // want names the expected type, as in: cannot unmarshal string into Mapping.enabled of type
  // bool.
  void Mismatch(const json& v, const char* key, const char* want) {
    error_ = fmt::format("json: cannot unmarshal {} into {}.{} of type {}", v.type_name(), record_,
                         key, want);
  }

  const char* record_;
  const json* object_ = nullptr;
  std::string error_;
};

template <typename T, typename DecodeOne>
base::Result<std::vector<T>> DecodeList(const json& value, const char* what, DecodeOne one) {
  std::vector<T> out;
  // Null decodes as an empty list, so {"items":null} yields no folders rather than an error.
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into {}", value.type_name(), what));
  }
  out.reserve(value.size());
  for (const json& item : value) {
    // The first item that fails aborts the whole list with that item's error, and the items
    // decoded before it are dropped.
    TARVEL_ASSIGN_OR_RETURN(T decoded, one(item));
    out.push_back(std::move(decoded));
  }
  return out;
}

base::Result<Folder> DecodeFolder(const json& value) {
  Folder f;
  TARVEL_RETURN_IF_ERROR(Fields(value, "Folder")
                             .Int("id", f.ID)
                             .String("name", f.Name)
                             .Int("parent_id", f.ParentID)
                             .String("document_type_name", f.DocumentTypeName)
                             .Bool("can_create_subfolders", f.CanCreateSubfolders)
                             .Bool("accepts_documents", f.AcceptsDocuments)
                             .Done());
  return f;
}

base::Result<Identity> DecodeIdentity(const json& value) {
  Identity id;
  TARVEL_RETURN_IF_ERROR(
      Fields(value, "Identity").String("full_name", id.FullName).String("email", id.Email).Done());
  return id;
}

}  // namespace

base::Result<Device> DecodeDevice(const json& value) {
  Device d;
  TARVEL_RETURN_IF_ERROR(Fields(value, "Device")
                             .String("id", d.ID)
                             .Int("user_id", d.UserID)
                             .String("name", d.Name)
                             .String("platform", d.Platform)
                             .String("app_version", d.AppVersion)
                             .Time("revoked_at", d.RevokedAt)
                             .Done());
  return d;
}

base::Result<Identity> DecodeIdentityAnswer(const json& value) {
  Identity id;
  // Everything except the member user is ignored, and an answer without it yields an empty
  // Identity.
  TARVEL_RETURN_IF_ERROR(Fields(value, "me").Nested("user", id, DecodeIdentity).Done());
  return id;
}

base::Result<FolderPage> DecodeFolderPage(const json& value) {
  FolderPage page;
  TARVEL_RETURN_IF_ERROR(
      Fields(value, "FolderPage")
          .Nested("items", page.Items,
                  [](const json& v) { return DecodeList<Folder>(v, "[]Folder", DecodeFolder); })
          .Bool("has_more", page.HasMore)
          .Done());
  return page;
}

base::Result<Mapping> DecodeMapping(const json& value) {
  Mapping m;
  TARVEL_RETURN_IF_ERROR(Fields(value, "Mapping")
                             .Int("id", m.ID)
                             .String("device_id", m.DeviceID)
                             .Int("directory_id", m.DirectoryID)
                             .String("name", m.Name)
                             .Bool("enabled", m.Enabled)
                             .Done());
  return m;
}

base::Result<std::vector<Mapping>> DecodeMappings(const json& value) {
  // A top-level null gives an empty list, and an object gives an error naming []Mapping.
  return DecodeList<Mapping>(value, "[]Mapping", DecodeMapping);
}

base::Result<UploadResult> DecodeUploadResult(const json& value) {
  UploadResult r;
  TARVEL_RETURN_IF_ERROR(Fields(value, "UploadResult")
                             .Int("document_id", r.DocumentID)
                             .Int("file_id", r.FileID)
                             .String("sha256", r.SHA256)
                             .Int("size", r.Size)
                             .Bool("created", r.Created)
                             .Bool("deduplicated", r.Deduplicated)
                             .Bool("flattened", r.Flattened)
                             .Int("directory_id", r.DirectoryID)
                             .Done());
  return r;
}

}  // namespace tarvel::remoteapi
