// The output object protocol: the operation numbers the output service's
// objects answer and the attribute keys their attribute lists carry. The
// module sends them and the host's service answers them; both use these names.
// Where a key's meaning is the host's, the module only passes the value given.
#pragma once
#include <cstdint>

namespace vm {

// Operations of the output manager, its objects and the template store.
enum OdsOp : int {
  kOdsCreate = 147,        // manager, data or factoid object
  kOdsAddColumn = 338,     // data object: a column and its bound cell
  kOdsEndColumns = 298,    // data object: the columns are complete
  kOdsAddRow = 329,        // data object: one row from the bound cells
  kOdsEndRows = 299,       // data or factoid object: the rows are complete
  kOdsAddFactoid = 164,    // factoid object: one labelled item
  kOdsBindTemplate = 422,  // manager: binds a data object to a template
  kOdsPublish = 428,       // manager: places an output in the document
  kOdsOpenGroup = 300,     // manager: opens a nested group
  kOdsTitle = 439,         // manager: one title line
  kOdsGraph = 2826,        // manager: one graph
  kOdsStoreStatus = 2330,  // template store: the member's status
  kOdsStoreOpen = 164,     // template store: opens the member
  kOdsStoreClose = 179,    // template store: closes the member
};

// Operations of an object class's generic entry.
enum OdsGenericOp : int {
  kOdsQuery = 2,    // answers attribute queries
  kOdsRelease = 4,  // releases the object
};

// Attribute keys.
enum OdsKey : uint16_t {
  kKeyResult = 0,            // bind: the output made; publish: the output; store: status
  kKeyColumnType = 103,      // column type (4 integer, 5 numeric, 6 character)
  kKeyName = 138,            // object, column, group or graph name
  kKeyService = 143,         // the service class, "ods"
  kKeyNewObject = 144,       // the object an operation makes
  kKeyKind = 146,            // "manager", "data" or "factoid"
  kKeyPosition = 148,        // always -1
  kKeyNestedDynamics = 174,  // a graph's nested list of dynamic variables
  kKeyStoreOption = 209,     // template store open: kStoreOptionValue
  kKeyCell = 285,            // a column's bound cell
  kKeyDependentGroup = 286,  // 1: a dependent's group
  kKeyValue = 287,           // a factoid item's or dynamic variable's value
  kKeyGroupType = 288,       // "Dependent"
  kKeyCharLength = 289,      // a character column's length
  kKeyLabel = 296,           // object, column, group or item label
  kKeyKeep = 300,            // end rows: 1 keeps the object for reuse
  kKeyStoreLibrary = 305,    // template store library name
  kKeyStoreMember = 306,     // template store member name
  kKeyDescription = 310,     // a graph's description
  kKeyDynamicName = 311,     // a dynamic variable's name
  kKeyLambdaCount = 333,     // number of LAMBDA= values
  kKeyDecimals = 337,        // a column's display hint
  kKeyTemplate = 339,        // template path, or column template
  kKeyStoreClose = 358,      // template store close: 0
  kKeyNote = 378,            // publish: the output's note
  kKeyGraphGroup = 435,      // 0: a graph group
  kKeyTitleLine = 440,       // title line number
  kKeyDataObject = 504,      // bind: the data object
  kKeyStoreMode = 516,       // template store open: 1
  kKeyTitleText = 577,       // title text
  kKeyRefSlot = 784,         // bind: the data-reference slot the host fills
  kKeyGraphics = 1334,       // query: the graphics-enabled flag
  kKeyVariable = 2224,       // the variable whose attributes a column takes
  kKeyTitleFlag = 2558,      // title: 1
  kKeyBindFlag = 2640,       // bind: 1 for the statistics tables
  kKeyDataRefs = 2829,       // a graph's data references
  kKeyStoreFlag = 5095,      // template store open: 0
};

// The value of kKeyStoreOption when the template store member is opened.
constexpr int32_t kStoreOptionValue = 5096;

}  // namespace vm
