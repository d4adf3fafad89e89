#pragma once

#include "dicom/network/DimseStatus.h"
#include "scp/DicomQueryRetrieve.h"

class TDicomDataset;
class TDicomThrd;

/// Query and retrieve of the hanging protocols kept in the table
/// HANGINPROTOC. Each handler checks the node's right
/// "pacs_readhangprot", catches every exception (logging it) and answers
/// the status it reached; they run on the association's connection thread.

/// C-FIND: one pending response per stored protocol that matches.
TDimseStatus HandleFindHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query);
/// C-MOVE: each matching protocol over an association of its own to the
/// move destination, which must be a known, active node.
TDimseStatus HandleMoveHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query);
/// C-GET: each matching protocol as a C-STORE sub-operation on the
/// requesting association.
TDimseStatus HandleGetHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query);
