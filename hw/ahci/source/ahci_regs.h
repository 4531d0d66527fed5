// The AHCI 1.3 register set, command structures and FISes, and the ATA commands the driver sends,
// named as the standards spell them. The driver's own definitions, written from what it needs.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- HBA registers (offsets in the ABAR) -------------------------------------------------------
#define AHCI_CAP 0x00
#define AHCI_GHC 0x04
#define AHCI_IS 0x08
#define AHCI_PI 0x0C
#define AHCI_VS 0x10
#define AHCI_CCC_CTL 0x14
#define AHCI_CCC_PORTS 0x18

#define AHCI_PORT_BASE 0x100
#define AHCI_PORT_STRIDE 0x80

// CAP
#define AHCI_CAP_NP_MASK 0x1Fu
#define AHCI_CAP_SXS (1u << 5)
#define AHCI_CAP_EMS (1u << 6)
#define AHCI_CAP_CCCS (1u << 7)
#define AHCI_CAP_NCS_SHIFT 8
#define AHCI_CAP_NCS_MASK 0x1Fu
#define AHCI_CAP_PSC (1u << 13)
#define AHCI_CAP_SSC (1u << 14)
#define AHCI_CAP_PMD (1u << 15)
#define AHCI_CAP_FBSS (1u << 16)
#define AHCI_CAP_SPM (1u << 17)
#define AHCI_CAP_SAM (1u << 18)
#define AHCI_CAP_BIT19 (1u << 19)
#define AHCI_CAP_ISS_SHIFT 20
#define AHCI_CAP_ISS_MASK 0xFu
#define AHCI_CAP_SCLO (1u << 24)
#define AHCI_CAP_SAL (1u << 25)
#define AHCI_CAP_SALP (1u << 26)
#define AHCI_CAP_SSS (1u << 27)
#define AHCI_CAP_SMPS (1u << 28)
#define AHCI_CAP_SSNTF (1u << 29)
#define AHCI_CAP_SNCQ (1u << 30)
#define AHCI_CAP_S64A (1u << 31)

// GHC
#define AHCI_GHC_HR (1u << 0)
#define AHCI_GHC_IE (1u << 1)
#define AHCI_GHC_MRSM (1u << 2)
#define AHCI_GHC_AE (1u << 31)

// ---- Port registers (offsets in a port's block) ------------------------------------------------
#define AHCI_PxCLB 0x00
#define AHCI_PxCLBU 0x04
#define AHCI_PxFB 0x08
#define AHCI_PxFBU 0x0C
#define AHCI_PxIS 0x10
#define AHCI_PxIE 0x14
#define AHCI_PxCMD 0x18
#define AHCI_PxTFD 0x20
#define AHCI_PxSIG 0x24
#define AHCI_PxSSTS 0x28
#define AHCI_PxSCTL 0x2C
#define AHCI_PxSERR 0x30
#define AHCI_PxSACT 0x34
#define AHCI_PxCI 0x38
#define AHCI_PxSNTF 0x3C

// PxIS and PxIE
#define AHCI_PxIS_DHRS (1u << 0)
#define AHCI_PxIS_PSS (1u << 1)
#define AHCI_PxIS_DSS (1u << 2)
#define AHCI_PxIS_SDBS (1u << 3)
#define AHCI_PxIS_UFS (1u << 4)
#define AHCI_PxIS_DPS (1u << 5)
#define AHCI_PxIS_PCS (1u << 6)
#define AHCI_PxIS_DMPS (1u << 7)
#define AHCI_PxIS_PRCS (1u << 22)
#define AHCI_PxIS_IPMS (1u << 23)
#define AHCI_PxIS_OFS (1u << 24)
#define AHCI_PxIS_INFS (1u << 26)
#define AHCI_PxIS_IFS (1u << 27)
#define AHCI_PxIS_HBDS (1u << 28)
#define AHCI_PxIS_HBFS (1u << 29)
#define AHCI_PxIS_TFES (1u << 30)
#define AHCI_PxIS_CPDS (1u << 31)
// Causes the driver enables: TFES HBFS HBDS IFS INFS OFS PRCS PCS UFS SDBS PSS DHRS.
#define AHCI_PORT_INTERRUPTS 0x7D40005Bu
// Error causes that start a recovery: UFS OFS INFS IFS HBDS HBFS TFES.
#define AHCI_PORT_ERRORS 0x7D000010u

// PxCMD
#define AHCI_PxCMD_ST (1u << 0)
#define AHCI_PxCMD_SUD (1u << 1)
#define AHCI_PxCMD_POD (1u << 2)
#define AHCI_PxCMD_CLO (1u << 3)
#define AHCI_PxCMD_FRE (1u << 4)
#define AHCI_PxCMD_CCS_SHIFT 8
#define AHCI_PxCMD_CCS_MASK 0x1Fu
#define AHCI_PxCMD_FR (1u << 14)
#define AHCI_PxCMD_CR (1u << 15)
#define AHCI_PxCMD_ESP (1u << 21)
#define AHCI_PxCMD_ATAPI (1u << 24)
#define AHCI_PxCMD_ALPE (1u << 26)
#define AHCI_PxCMD_ASP (1u << 27)
#define AHCI_PxCMD_ICC_SHIFT 28
#define AHCI_PxCMD_ICC_MASK (0xFu << 28)
#define AHCI_PxCMD_ICC_ACTIVE (1u << 28)

// PxTFD: status in bits 7:0, error in bits 15:8.
#define AHCI_PxTFD_STS_ERR (1u << 0)
#define AHCI_PxTFD_STS_DRQ (1u << 3)
#define AHCI_PxTFD_STS_BSY (1u << 7)
#define AHCI_PxTFD_ERR_SHIFT 8

// PxSSTS and PxSCTL
#define AHCI_PxSSTS_DET_MASK 0xFu
#define AHCI_PxSSTS_DET_PRESENT 0x1u  // device detected, no Phy communication
#define AHCI_PxSSTS_DET_ESTABLISHED 0x3u
#define AHCI_PxSSTS_SPD_SHIFT 4
#define AHCI_PxSSTS_SPD_MASK 0xFu
#define AHCI_PxSSTS_LINK_MASK 0xF0Fu  // IPM and DET
#define AHCI_PxSCTL_DET_MASK 0xFu
#define AHCI_PxSCTL_DET_COMRESET 0x1u
#define AHCI_PxSCTL_SPD_GEN1 0x10u

// PxSERR
#define AHCI_PxSERR_ERR_M (1u << 1)
#define AHCI_PxSERR_ERR_C (1u << 9)
#define AHCI_PxSERR_ERR_P (1u << 10)
#define AHCI_PxSERR_DIAG_N (1u << 16)
#define AHCI_PxSERR_DIAG_C (1u << 21)
#define AHCI_PxSERR_DIAG_H (1u << 22)
#define AHCI_PxSERR_DIAG_X (1u << 26)
#define AHCI_PxSERR_ALL 0x7FF0F03u
// Persistent communication or protocol errors, CRC and handshake errors: the link goes to Gen1.
#define AHCI_PxSERR_LINK_TROUBLE (AHCI_PxSERR_ERR_C | AHCI_PxSERR_ERR_P | AHCI_PxSERR_DIAG_C | AHCI_PxSERR_DIAG_H)
// What a handled hot-plug event leaves to clear: PhyRdy change and exchanged.
#define AHCI_PxSERR_HOTPLUG (AHCI_PxSERR_DIAG_N | AHCI_PxSERR_DIAG_X)

// PxSIG of a packet device.
#define AHCI_SIG_ATAPI_HIGH 0xEB14u

// ---- Command list, command table, received FIS --------------------------------------------------
#define AHCI_COMMAND_HEADER_BYTES 32
#define AHCI_COMMAND_TABLE_BYTES 1024
#define AHCI_COMMAND_TABLE_PRDT 0x80
#define AHCI_COMMAND_TABLE_ACMD 0x40
#define AHCI_MAX_PRDS ((AHCI_COMMAND_TABLE_BYTES - AHCI_COMMAND_TABLE_PRDT) / 16)  // 56
#define AHCI_RECEIVED_FIS_BYTES 256
#define AHCI_RFIS_D2H 0x40  // the Register D2H FIS in the received-FIS area

#pragma pack(push, 1)
struct AHCI_COMMAND_HEADER {
  uint16_t Flags;  // CFL 4:0, A 5, W 6, P 7, R 8, B 9, C 10, PMP 15:12
  uint16_t Prdtl;
  uint32_t Prdbc;
  uint32_t Ctba;
  uint32_t Ctbau;
  uint32_t Reserved[4];
};

struct AHCI_PRD {
  uint32_t Dba;
  uint32_t Dbau;
  uint32_t Reserved;
  uint32_t Dbc;  // byte count - 1 in bits 21:0, I in bit 31
};

// The legacy bus-master form of a PRD.
struct AHCI_LEGACY_PRD {
  uint32_t Address;
  uint16_t ByteCount;
  uint16_t AddressHigh;  // bits 32-46; bit 15 ends the table
};

struct FIS_REG_H2D {
  uint8_t Type;  // 0x27
  uint8_t PmpC;  // C in bit 7
  uint8_t Command;
  uint8_t Features;
  uint8_t Lba0, Lba1, Lba2;
  uint8_t Device;
  uint8_t Lba3, Lba4, Lba5;
  uint8_t FeaturesExp;
  uint8_t Count;
  uint8_t CountExp;
  uint8_t Icc;
  uint8_t Control;
  uint8_t Reserved[4];
};

struct FIS_REG_D2H {
  uint8_t Type;  // 0x34
  uint8_t Flags;
  uint8_t Status;
  uint8_t Error;
  uint8_t Lba0, Lba1, Lba2;
  uint8_t Device;
  uint8_t Lba3, Lba4, Lba5;
  uint8_t Reserved0;
  uint8_t Count;
  uint8_t CountExp;
  uint8_t Reserved1[6];
};
#pragma pack(pop)
static_assert(sizeof(AHCI_COMMAND_HEADER) == AHCI_COMMAND_HEADER_BYTES);
static_assert(offsetof(AHCI_COMMAND_HEADER, Prdbc) == 4 && offsetof(AHCI_COMMAND_HEADER, Ctba) == 8);
static_assert(sizeof(AHCI_PRD) == 16 && sizeof(AHCI_LEGACY_PRD) == 8);
static_assert(sizeof(FIS_REG_H2D) == 20 && offsetof(FIS_REG_H2D, Device) == 7 && offsetof(FIS_REG_H2D, Count) == 12);
static_assert(sizeof(FIS_REG_D2H) == 20 && offsetof(FIS_REG_D2H, Error) == 3 && offsetof(FIS_REG_D2H, Count) == 12);
static_assert(AHCI_MAX_PRDS == 56);

#define AHCI_CMDHDR_CFL_H2D 5u  // dwords of a Register H2D FIS
#define AHCI_CMDHDR_ATAPI (1u << 5)
#define AHCI_CMDHDR_WRITE (1u << 6)
#define AHCI_CMDHDR_PREFETCH (1u << 7)
#define AHCI_PRD_DBC_MASK 0x3FFFFFu
#define AHCI_PRD_MAX_BYTES (AHCI_PRD_DBC_MASK + 1)  // 4 MiB

#define FIS_TYPE_REG_H2D 0x27
#define FIS_TYPE_REG_D2H 0x34
#define FIS_H2D_C 0x80
#define ATA_DEVICE_LBA 0x40
#define ATA_DEVICE_TRIM 0xE0

// ---- ATA commands and their subcommands -----------------------------------------------------------
#define ATA_DATA_SET_MANAGEMENT 0x06
#define ATA_READ_DMA_EXT 0x25
#define ATA_READ_LOG_EXT 0x2F
#define ATA_WRITE_DMA_EXT 0x35
#define ATA_WRITE_LOG_EXT 0x3F
#define ATA_WRITE_UNCORRECTABLE_EXT 0x45
#define ATA_READ_FPDMA_QUEUED 0x60
#define ATA_WRITE_FPDMA_QUEUED 0x61
#define ATA_DOWNLOAD_MICROCODE 0x92
#define ATA_PACKET 0xA0
#define ATA_IDENTIFY_PACKET_DEVICE 0xA1
#define ATA_SMART 0xB0
#define ATA_READ_DMA 0xC8
#define ATA_WRITE_DMA 0xCA
#define ATA_FLUSH_CACHE 0xE7
#define ATA_FLUSH_CACHE_EXT 0xEA
#define ATA_IDENTIFY_DEVICE 0xEC
#define ATA_SET_FEATURES 0xEF

#define ATA_ERR_ABRT 0x04
#define ATA_ERR_IDNF 0x10
#define ATA_ERR_UNC 0x40
#define ATA_ERR_ICRC 0x80
#define ATA_STS_DF 0x20

#define SMART_READ_DATA 0xD0
#define SMART_READ_THRESHOLDS 0xD1
#define SMART_ATTRIBUTE_AUTOSAVE 0xD2
#define SMART_READ_LOG 0xD5
#define SMART_WRITE_LOG 0xD6
#define SMART_ENABLE_OPERATIONS 0xD8
#define SMART_RETURN_STATUS 0xDA
#define SMART_LBA_MID 0x4F
#define SMART_LBA_HIGH 0xC2
#define SMART_TRIPPED_LBA_MID 0xF4
#define SMART_TRIPPED_LBA_HIGH 0x2C
#define SMART_AUTOSAVE_ENABLE 0xF1

#define SETF_ENABLE_WRITE_CACHE 0x02
#define SETF_TRANSFER_MODE 0x03
#define SETF_ENABLE_APM 0x05
#define SETF_ENABLE_SATA_FEATURE 0x10
#define SETF_SET_AAM 0x42
#define SETF_EPC 0x4A
#define SETF_DISABLE_LOOK_AHEAD 0x55
#define SETF_0x81 0x81
#define SETF_DISABLE_WRITE_CACHE 0x82
#define SETF_DISABLE_SATA_FEATURE 0x90
#define SETF_ENABLE_LOOK_AHEAD 0xAA
#define SETF_0xDE 0xDE
#define SATA_FEATURE_NONZERO_OFFSETS 1
#define SATA_FEATURE_DMA_SETUP_AUTO 2
#define SATA_FEATURE_DIPM 3
#define SATA_FEATURE_IN_ORDER 4

#define ATA_LOG_DIRECTORY 0x00
#define ATA_LOG_NCQ_ERROR 0x10
#define ATA_LOG_OEM_QUALIFIED 0x99
#define ATA_LOG_SCT_COMMAND 0xE0
#define ATA_NCQ_LOG_NQ 0x80
#define ATA_NCQ_LOG_TAG_MASK 0x1F

#define ATA_SECTOR_BYTES 512u
#define ATA_4K_SECTOR_BYTES 4096u
