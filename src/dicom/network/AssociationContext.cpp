/*
 * Defines the virtual destructor of the association context base class.
 */
#include "dicom/network/AssociationContext.h"

TAssociationContext::~TAssociationContext() = default;
