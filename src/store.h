// PLACEHOLDER: replaced by the store module.
#pragma once
