// The module's variables: names, labels, levels and health, by position in the lists (a name
// may hold any character, a variable's id may not).
export const kMaxEntries = 64 // senders and sources given variables
export const kMaxChannels = 64 // channels of each given variables

function dB(level) {
	return typeof level === 'number' && Number.isFinite(level) ? level.toFixed(1) : '-inf'
}

export function variableDefinitions(model) {
	const definitions = [
		{ variableId: 'senders', name: 'How many senders' },
		{ variableId: 'sources', name: 'How many sources' },
		{ variableId: 'revision', name: 'Revision of the routing in force' },
		{ variableId: 'listen', name: 'What plays on the sound card' },
	]
	const senders = [...model.senders.values()].slice(0, kMaxEntries)
	senders.forEach((sender, i) => {
		const n = i + 1
		definitions.push({ variableId: `sender_${n}_name`, name: `Sender ${n}: name` })
		for (let c = 1; c <= Math.min(sender.channels || 0, kMaxChannels); ++c) {
			definitions.push({ variableId: `sender_${n}_ch${c}_level`, name: `Sender ${n} channel ${c}: level (dBFS)` })
			definitions.push({ variableId: `sender_${n}_ch${c}_label`, name: `Sender ${n} channel ${c}: label` })
			definitions.push({ variableId: `sender_${n}_ch${c}_source`, name: `Sender ${n} channel ${c}: what feeds it` })
		}
	})
	const sources = [...model.sources.values()].slice(0, kMaxEntries)
	sources.forEach((source, i) => {
		const n = i + 1
		definitions.push({ variableId: `source_${n}_name`, name: `Source ${n}: name` })
		definitions.push({ variableId: `source_${n}_health`, name: `Source ${n}: health` })
		for (let c = 1; c <= Math.min(source.channels || 0, kMaxChannels); ++c) {
			definitions.push({ variableId: `source_${n}_ch${c}_level`, name: `Source ${n} channel ${c}: level (dBFS)` })
			definitions.push({ variableId: `source_${n}_ch${c}_label`, name: `Source ${n} channel ${c}: label` })
		}
	})
	return definitions
}

export function variableValues(model) {
	const values = {
		senders: model.senders.size,
		sources: model.sources.size,
		revision: model.revision,
		listen: model.listen ? `${model.listen.kind} ${model.listen.name} ${model.listen.channel}` : '',
	}
	const feeds = new Map()
	for (const c of model.connections) {
		const key = `${c.senderName}\u0000${c.senderChannel}`
		const input = `${c.sourceName} ${c.sourceChannel}`
		feeds.set(key, feeds.has(key) ? `${feeds.get(key)} + ${input}` : input)
	}
	;[...model.senders.values()].slice(0, kMaxEntries).forEach((sender, i) => {
		const n = i + 1
		values[`sender_${n}_name`] = sender.name
		for (let c = 1; c <= Math.min(sender.channels || 0, kMaxChannels); ++c) {
			values[`sender_${n}_ch${c}_level`] = dB(model.level('sender', sender.name, c))
			const channel = model.senderChannel(sender.name, c)
			values[`sender_${n}_ch${c}_label`] = channel ? channel.shownLabel ?? channel.label ?? '' : ''
			values[`sender_${n}_ch${c}_source`] = feeds.get(`${sender.name}\u0000${c}`) ?? ''
		}
	})
	;[...model.sources.values()].slice(0, kMaxEntries).forEach((source, i) => {
		const n = i + 1
		values[`source_${n}_name`] = source.name
		values[`source_${n}_health`] = model.health(source.name)
		for (let c = 1; c <= Math.min(source.channels || 0, kMaxChannels); ++c) {
			values[`source_${n}_ch${c}_level`] = dB(model.level('source', source.name, c))
			values[`source_${n}_ch${c}_label`] = Array.isArray(source.labels) ? source.labels[c - 1] ?? '' : ''
		}
	})
	return values
}

// The level variables alone, for the levels' own pace.
export function levelValues(model) {
	const values = {}
	;[...model.senders.values()].slice(0, kMaxEntries).forEach((sender, i) => {
		for (let c = 1; c <= Math.min(sender.channels || 0, kMaxChannels); ++c)
			values[`sender_${i + 1}_ch${c}_level`] = dB(model.level('sender', sender.name, c))
	})
	;[...model.sources.values()].slice(0, kMaxEntries).forEach((source, i) => {
		values[`source_${i + 1}_health`] = model.health(source.name)
		for (let c = 1; c <= Math.min(source.channels || 0, kMaxChannels); ++c)
			values[`source_${i + 1}_ch${c}_level`] = dB(model.level('source', source.name, c))
	})
	return values
}
